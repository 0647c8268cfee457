/*
 * Checks BamRecord::deserialise from both sides: valid bytes must read back to the same record,
 * and damaged bytes must be refused with an exact text. from_sam and serialised produce the valid
 * bytes, put32 or single writes spoil them, and read_error runs the read. An IOBuffer carries the
 * bytes, their size and a moving offset, so a second read continues where the first one stopped.
 * The tests lean on SAM parsing and serialising, because their input is made that way.
 */
#include "bam/bam_record.h"
#include "bam/bam_utils.h"
#include "bam_test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace brim::bam;
using bam_test::serialised;

const std::vector<RefSeq> REFS = {{"chr1", 1000}, {"chr2", 2000}};
const std::string OVERRUN =
        "Reached end of uncompressed BAM buffer unexpectedly while extracting data: "
        "Hit end of buffer while extracting data";

BamRecord from_sam(const std::string& line) {
    BamRecord record;
    std::string error;
    EXPECT_TRUE(util::parse_sam_line_to_bam_record(line, record, REFS, error)) << error;
    return record;
}


// Overwrites four existing bytes, lowest byte first: 100 becomes 64 00 00 00 in hex. The vector is
// not grown, so at + 4 must not exceed its size.
void put32(std::vector<char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// Reads one record from `bytes`; returns the error text, empty on success.
std::string read_error(const std::vector<char>& bytes, BamRecord& record) {
    io::IOBuffer in{bytes.data(), bytes.size(), 0};
    std::string error;
    const bool ok = record.deserialise(in, REFS, error);
    // Ties the return value to the text: success must leave it empty and failure must fill it, so
    // callers can judge by the text alone.
    EXPECT_EQ(ok, error.empty()) << error;
    return error;
}

TEST(BamRead, TwoRecordsInOneBuffer) {
    const std::string first = "r1\t16\tchr1\t100\t60\t3M2I\tchr2\t7\t0\tACGTA\tIIII#\tNM:i:3";
    const std::string second = "r2\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*";
    auto buffer = serialised(from_sam(first));
    const size_t first_size = buffer.size();
    const auto more = serialised(from_sam(second));
    buffer.insert(buffer.end(), more.begin(), more.end());

    io::IOBuffer in{buffer.data(), buffer.size(), 0};
    BamRecord record;
    std::string error;
    ASSERT_TRUE(record.deserialise(in, REFS, error)) << error;
    EXPECT_EQ(in.offset, first_size);
    EXPECT_EQ(record.sam_line, first);
    EXPECT_EQ(record.read_name, "r1");
    EXPECT_EQ(record.ref_span, 3u);
    EXPECT_EQ(record.tlen, 0);
    // The same record object is filled again, so the comparison below fails if anything of r1,
    // such as its NM field, survives into r2.
    ASSERT_TRUE(record.deserialise(in, REFS, error)) << error;
    EXPECT_EQ(in.offset, buffer.size());
    EXPECT_EQ(record.sam_line, second);
}

TEST(BamRead, EveryValueTypeRoundTrips) {
    auto record = from_sam("t\t0\tchr2\t5\t7\t4M\t=\t9\t0\tACGT\t!!II\tZS:Z:x y\tHX:H:0A");
    record.aux.push_back({"Xc", 'c', int8_t{-5}});
    record.aux.push_back({"XC", 'C', uint8_t{250}});
    record.aux.push_back({"Xs", 's', int16_t{-3}});
    record.aux.push_back({"XS", 'S', uint16_t{65000}});
    record.aux.push_back({"XI", 'I', uint32_t{4000000000u}});
    record.aux.push_back({"XA", 'A', 'k'});
    record.aux.push_back({"Xf", 'f', 0.5f});
    // Element bytes are little-endian: 1, 0 is 1 and -2, -1 (fe ff) is -2, hence s,1,-2 in the
    // text.
    record.aux.push_back({"XB", 'B', AuxNumericalArray{'s', 2, {1, 0, -2, -1}}});
    record.aux.push_back({"XE", 'B', AuxNumericalArray{'q', 0, {}}});
    const auto bytes = serialised(record);

    BamRecord back;
    EXPECT_EQ(read_error(bytes, back), "");
    EXPECT_EQ(back.sam_line,
              "t\t0\tchr2\t5\t7\t4M\t=\t9\t0\tACGT\t!!II\tZS:Z:x y\tHX:H:0A\tXc:i:-5\tXC:i:250\t"
              "Xs:i:-3\tXS:i:65000\tXI:i:4000000000\tXA:A:k\tXf:f:0.5\tXB:B:s,1,-2\tXE:B:q");
    EXPECT_EQ(back.aux.size(), record.aux.size());
    // ZS and HX from the SAM line are entries 0 and 1, so index 6 is XI. any_cast throws unless
    // the value is held as exactly uint32_t.
    EXPECT_EQ(std::any_cast<uint32_t>(back.aux[6].value), 4000000000u);
    EXPECT_EQ(back.seq, record.seq);
    EXPECT_EQ(back.qual, record.qual);
    EXPECT_EQ(back.bin, record.bin);
    EXPECT_EQ(serialised(back), bytes);
}

TEST(BamRead, RejectsBadRecordsAndKeepsTheOldOne) {
    const auto good = serialised(from_sam("r\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII\tXZ:Z:ab"));
    // Offsets inside `good`: name at 36 ("r\0"), CIGAR at 38, seq at 42, qual at 43, XZ at 45.
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> damage;
        std::string error;
    };
    // The block size leaves out its own four bytes: good has 51 bytes and says 47. Byte 12 is the
    // name length including the NUL, the reference index starts at 4 and l_seq at 20. In 0x29 the
    // low four bits give operation 9, one above the highest code, and the rest a length of 2.
    const std::vector<Case> cases = {
            {"ends inside the CIGAR", [](auto& b) { b.resize(40); }, OVERRUN},
            {"ends inside the fixed fields", [](auto& b) { b.resize(20); }, OVERRUN},
            {"block size too small", [](auto& b) { put32(b, 0, 20); },
             "BAM file block length mismatch in file"},
            {"block size too large", [](auto& b) { put32(b, 0, 100); }, OVERRUN},
            {"unknown value type", [](auto& b) { b[47] = 'q'; },
             "Invalid auxiliary data type found in alignment record"},
            {"text without NUL", [](auto& b) { b.back() = 'c'; }, OVERRUN},
            {"huge l_seq", [](auto& b) { put32(b, 20, 0x7fffffff); }, OVERRUN},
            {"negative l_seq", [](auto& b) { put32(b, 20, 0xffffffff); },
             "Negative sequence length found in alignment record"},
            {"CIGAR code above 8", [](auto& b) { b[38] = 0x29; },
             "Invalid CIGAR operation code found in alignment record"},
            {"read name without NUL", [](auto& b) { b[37] = 'x'; },
             "Read name without its terminating NUL found in alignment record"},
            {"empty read name", [](auto& b) { b[12] = 0; },
             "Read name without its terminating NUL found in alignment record"},
            {"reference beyond the list", [](auto& b) { put32(b, 4, 2); },
             "SAM line generation failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        c.damage(bytes);
        // Starts from a filled record, so a failed read that had already overwritten fields would
        // show up as a lost name.
        BamRecord record = from_sam("keep\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
        const std::string error = read_error(bytes, record);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(record.read_name, "keep");
    }
}

TEST(BamRead, ArrayLimits) {
    auto record = from_sam("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    record.aux.push_back({"XB", 'B', AuxNumericalArray{'i', 1, {1, 0, 0, 0}}});
    const auto good = serialised(record);
    // The array field ends in subtype (1 byte), count (4) and one int (4), so its subtype lies
    // nine bytes before the end.
    const size_t subtype_at = good.size() - 9;

    auto other_subtype = good;
    other_subtype[subtype_at] = 'q';
    BamRecord back;
    EXPECT_EQ(read_error(other_subtype, back), "Invalid auxiliary array subtype found in alignment record");

    // A count far beyond the buffer is refused before anything is allocated for it.
    auto huge_count = good;
    put32(huge_count, subtype_at + 1, 0xffffffff);
    EXPECT_EQ(read_error(huge_count, back), OVERRUN);

    // Other subtypes are read as empty arrays when they have no elements.
    auto empty_other = good;
    empty_other[subtype_at] = 'q';
    put32(empty_other, subtype_at + 1, 0);
    empty_other.resize(empty_other.size() - 4);
    // The block is now four bytes shorter, and its size field must follow or the read would fail
    // on the length instead.
    put32(empty_other, 0, static_cast<uint32_t>(empty_other.size() - 4));
    EXPECT_EQ(read_error(empty_other, back), "");
    EXPECT_EQ(back.sam_line, "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXB:B:q");
}

TEST(BamRead, OffsetPastTheEndReadsNothing) {
    const auto bytes = serialised(from_sam("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"));
    // The start lies ten bytes beyond the data. Size minus offset would wrap round in unsigned
    // arithmetic, so that difference cannot tell how much is left.
    io::IOBuffer in{bytes.data(), bytes.size(), bytes.size() + 10};
    BamRecord record;
    std::string error;
    EXPECT_FALSE(record.deserialise(in, REFS, error));
    EXPECT_EQ(error, OVERRUN);
}

}  // namespace
