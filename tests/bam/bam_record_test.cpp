/*
 * Pins down the binary form that BamRecord::serialise writes and the order in which records sort.
 * bare_record supplies known fixed fields; the layout tests serialise it and read the bytes back
 * at fixed offsets with little-endian helpers. Values that do not fit the format must fail, some
 * by an exception and some by a false return with a text. The ordering tests compare operator<
 * with the 64-bit sorting key, including a case where the two disagree.
 */
#include "bam/bam_codes.h"
#include "bam/bam_record.h"
#include "bam_test_bytes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace brim::bam;
using bam_test::serialised;
const auto le32 = bam_test::le_i32;

BamRecord bare_record(const std::string& name) {
    BamRecord r;
    r.refID = 2;
    r.pos = 99;
    r.read_name = name;
    r.mapq = 60;
    r.bin = 4681;
    r.flag = 16;
    r.l_seq = 7;  // written as stored, even without bases
    r.next_refID = -1;
    r.next_pos = -1;
    r.tlen = -12;
    return r;
}


TEST(BamCodes, Constants) {
    EXPECT_EQ(util::BAM_MAGIC_WORD, std::string("BAM\1", 4));
    EXPECT_EQ(util::BAI_MAGIC_WORD, std::string("BAI\1", 4));
    // A letter's position in these strings is its stored code, so their order is part of the
    // format: M is 0 and X is 8, while A, C, G and T are 1, 2, 4 and 8.
    EXPECT_EQ(util::CIGAR_OP_CODES, "MIDNSHP=X");
    EXPECT_EQ(util::SEQ_CODES, "=ACMGRSVTWYHKDBN");
}

TEST(BamRecordSerialise, FixedFieldsLayout) {
    auto r = bare_record("read1");
    const auto out = serialised(r);
    // Four bytes of block size, 32 of fixed fields and six for read1 with its NUL make 42. The
    // block size does not count itself and is 38.
    ASSERT_EQ(out.size(), 37u + 5);
    EXPECT_EQ(le32(out, 0), 33 + 5);
    EXPECT_EQ(le32(out, 4), 2);
    EXPECT_EQ(le32(out, 8), 99);
    EXPECT_EQ(static_cast<uint8_t>(out[12]), 6);  // name and NUL
    EXPECT_EQ(static_cast<uint8_t>(out[13]), 60);
    // bin, the operation count and flag are 16 bits wide; reading 32 bits and masking keeps the
    // lower two bytes and drops the neighbouring field.
    EXPECT_EQ(le32(out, 14) & 0xffff, 4681);
    EXPECT_EQ(le32(out, 16) & 0xffff, 0);    // n_cigar_op
    EXPECT_EQ(le32(out, 18) & 0xffff, 16);   // flag
    EXPECT_EQ(le32(out, 20), 7);
    EXPECT_EQ(le32(out, 24), -1);
    EXPECT_EQ(le32(out, 28), -1);
    EXPECT_EQ(le32(out, 32), -12);
    EXPECT_EQ(std::string(out.data() + 36, 6), std::string("read1\0", 6));
}

TEST(BamRecordSerialise, CigarSeqQualAndOptionalFields) {
    auto r = bare_record("r");
    // 10M5I: the length sits above a four-bit operation code, giving 160 and 81.
    r.cigar = {10u << 4 | 0, 5u << 4 | 1};
    r.seq = {0x12, 0x48};
    r.qual = {40, 40, 40};
    r.aux.push_back({"XY", 'i', int32_t{-5}});
    r.aux.push_back({"ZZ", 'Z', std::string("ab")});
    r.aux.push_back({"SS", 's', int16_t{-2}});
    r.aux.push_back({"SU", 'S', uint16_t{65535}});
    r.aux.push_back({"AA", 'A', 'q'});
    r.aux.push_back({"BI", 'B', AuxNumericalArray{'I', 3, std::vector<char>(12, 1)}});
    r.aux.push_back({"FF", 'f', 1.5f});
    const auto out = serialised(r);
    size_t at = 36 + 2;
    EXPECT_EQ(le32(out, at), 10 << 4);
    EXPECT_EQ(le32(out, at + 4), 5 << 4 | 1);
    at += 8;
    EXPECT_EQ(std::vector<char>(out.begin() + at, out.begin() + at + 5),
              (std::vector<char>{0x12, 0x48, 40, 40, 40}));
    at += 5;
    const std::string xy{'X', 'Y', 'i', '\xfb', '\xff', '\xff', '\xff'};
    EXPECT_EQ(std::string(out.data() + at, 7), xy);
    at += 7;
    // The explicit length keeps the trailing NUL in the expected string and so proves that Z
    // values are written with their terminator.
    EXPECT_EQ(std::string(out.data() + at, 6), std::string("ZZZab\0", 6));
    at += 6;
    EXPECT_EQ(std::string(out.data() + at, 5), std::string("SSs\xfe\xff", 5));
    at += 5;
    EXPECT_EQ(std::string(out.data() + at, 5), std::string("SUS\xff\xff", 5));
    at += 5;
    EXPECT_EQ(std::string(out.data() + at, 4), "AAAq");
    at += 4;
    EXPECT_EQ(std::string(out.data() + at, 8), std::string("BIBI\3\0\0\0", 8));
    at += 8 + 12;
    EXPECT_EQ(std::string(out.data() + at, 7), std::string("FFf\0\0\xc0\x3f", 7));
    EXPECT_EQ(at + 7, out.size());
    EXPECT_EQ(le32(out, 0), static_cast<int32_t>(out.size() - 4));
}

TEST(BamRecordSerialise, Failures) {
    std::vector<char> out;
    std::string error;

    auto unknown = bare_record("r");
    unknown.aux.push_back({"XX", 'q', int32_t{1}});
    try {
        (void)unknown.serialise(out, error);
        ADD_FAILURE() << "unknown type accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hit end of buffer while writing data");
    }

    auto mistyped = bare_record("r");
    // The type letter i calls for an int32_t; std::any does not convert between integer types, so
    // an int64_t makes the cast throw.
    mistyped.aux.push_back({"XX", 'i', int64_t{1}});
    EXPECT_THROW((void)mistyped.serialise(out, error), std::bad_any_cast);

    // Limits of the binary layout are refused rather than written corrupt.
    auto long_name = bare_record(std::string(255, 'n'));
    // The length byte counts the NUL too: 255 letters need 256, which does not fit, while 254
    // letters give exactly 255.
    EXPECT_FALSE(long_name.serialise(out, error));
    EXPECT_NE(error.find("254"), std::string::npos) << error;
    EXPECT_TRUE(bare_record(std::string(254, 'n')).serialise(out, error));
    EXPECT_EQ(static_cast<uint8_t>(out[12]), 255);

    auto many_ops = bare_record("r");
    many_ops.cigar.assign(65536, 1u << 4);
    error.clear();
    EXPECT_FALSE(many_ops.serialise(out, error));
    EXPECT_NE(error.find("65535"), std::string::npos) << error;

    auto bad_tag = bare_record("r");
    bad_tag.aux.push_back({"X", 'i', int32_t{1}});
    error.clear();
    EXPECT_FALSE(bad_tag.serialise(out, error));
    EXPECT_EQ(error, "Optional field tag must have two characters: 'X'");
}

TEST(BamRecordOrder, SortingKeys) {
    // The reference fills the upper half of the key and the position the lower: 2 and 100 give 2
    // and 0x64. A position of -1 sets all 64 bits, even with reference 0.
    EXPECT_EQ(util::calculate_sorting_key(2, 100), 0x0000000200000064ull);
    EXPECT_EQ(util::calculate_sorting_key(-1, -1), ~0ull);
    EXPECT_EQ(util::calculate_sorting_key(0, -1), ~0ull);
    EXPECT_EQ(util::calculate_sorting_key(-1, 5), 0xFFFFFFFF00000005ull);

    BamRecord a, b;
    a.refID = 3;
    a.pos = 1000;
    b.refID = -1;
    b.pos = 0;
    EXPECT_EQ(a.sorting_key(), util::calculate_sorting_key(3, 1000));
    // Reference -1 sorts behind 3 although it is smaller as a signed number, which puts records
    // without a reference last.
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);

    BamRecordIndexFileInfo ia = extract_index_file_info(a), ib = extract_index_file_info(b);
    EXPECT_TRUE(ia < ib);
    EXPECT_FALSE(ib < ia);
}

TEST(BamRecordOrder, StrandBreaksTies) {
    BamRecord fwd, rev;
    fwd.refID = rev.refID = 0;
    fwd.pos = rev.pos = 5;
    fwd.flag = 0;
    rev.flag = 0x10;
    EXPECT_TRUE(fwd < rev);
    EXPECT_FALSE(rev < fwd);
    // Sorting algorithms require a strict order, in which no record precedes itself.
    EXPECT_FALSE(fwd < fwd);
    // Unlike the sorting key, a negative position comes first within its reference.
    BamRecord neg = fwd;
    neg.pos = -1;
    EXPECT_TRUE(neg < fwd);
    EXPECT_GT(neg.sorting_key(), fwd.sorting_key());
}

TEST(BamRecordIndexInfo, CopiesIndexFields) {
    auto r = bare_record("r");
    r.ref_span = 33;
    const auto info = extract_index_file_info(r);
    EXPECT_EQ(info.ref_span, 33u);
    EXPECT_EQ(info.refID, 2);
    EXPECT_EQ(info.pos, 99);
    EXPECT_EQ(info.bin, 4681);
    EXPECT_EQ(info.flag, 16);
}

}  // namespace
