/*
 * Checks how BAM records and SAM lines are packed into BGZF blocks, and which index fields and
 * sorting key come with them. One SAM line is packed both as a parsed record and directly as text,
 * and the two must give the same bytes and key. unpack() reads the blocks back for comparison with
 * the serialised record. The failure test then pins down what stays untouched when packing is
 * refused.
 */
#include "bam/bam_packing.h"
#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace brim::bam;

const AlignmentFileHeader HEADER{{{"chr1", 1000}}};
const std::string LINE = "r1\t16\tchr1\t100\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tNM:i:1";

std::vector<char> unpack(const std::vector<char>& packed) {
    std::istringstream in(std::string(packed.begin(), packed.end()));
    std::vector<char> out;
    std::string error;
    // The loop ends both at the end of the input and on a damaged block; only the error text tells
    // the two apart.
    while (brim::bgzf::read_BGZF_block(in, out, error)) {
    }
    EXPECT_TRUE(error.empty()) << error;
    return out;
}

TEST(BamPacking, RecordFormsBlocksOfItsOwn) {
    BamRecord record;
    std::string error;
    ASSERT_TRUE(util::parse_sam_line_to_bam_record(LINE, record, HEADER.refs, error));
    std::vector<char> serialised;
    ASSERT_TRUE(record.serialise(serialised, error));

    std::vector<char> out;
    BamRecordIndexFileInfo info;
    uint64_t key = 0;
    ASSERT_TRUE(util::pack_bam_record_to_BGZF_blocks(out, info, key, record, error)) << error;
    const size_t one = out.size();
    // Bytes 16 and 17 of a BGZF block hold its total size minus one, low byte first. A match with
    // the whole output shows that the record fills exactly one block.
    EXPECT_EQ(static_cast<uint8_t>(out[16]) + (static_cast<uint8_t>(out[17]) << 8) + 1u, one);
    EXPECT_EQ(unpack(out), serialised);
    EXPECT_EQ(info.ref_span, 5u);
    EXPECT_EQ(info.refID, 0);
    // SAM positions count from 1 and BAM positions from 0, so 100 becomes 99. The span of 5 comes
    // from the CIGAR 5M.
    EXPECT_EQ(info.pos, 99);
    EXPECT_EQ(info.bin, 4681);
    EXPECT_EQ(info.flag, 16);
    EXPECT_EQ(key, record.sorting_key());

    // The second call appends to the same output, and equal halves show that a block does not
    // depend on what was packed before it.
    ASSERT_TRUE(util::pack_bam_record_to_BGZF_blocks(out, info, key, record, error));
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + one),
              std::vector<char>(out.begin() + one, out.end()));

    // The same bytes again from the SAM line.
    std::vector<char> from_line;
    BamRecordIndexFileInfo line_info;
    uint64_t line_key = 0;
    ASSERT_TRUE(util::pack_sam_line_to_BGZF_blocks(from_line, line_info, line_key, LINE, HEADER,
                                                   error));
    EXPECT_EQ(from_line, std::vector<char>(out.begin(), out.begin() + one));
    EXPECT_EQ(line_key, key);
}

TEST(BamPacking, FailuresLeaveTheOutputAlone) {
    std::vector<char> out{'x'};
    BamRecordIndexFileInfo info;
    info.pos = 1234;
    uint64_t key = 77;
    std::string error;
    // Three fields are too few for a SAM line. Parsing fails before anything is stored, so the
    // position 1234 and the key 77 remain.
    EXPECT_FALSE(util::pack_sam_line_to_BGZF_blocks(out, info, key, "r\t0\tchr1", HEADER, error));
    EXPECT_EQ(error, "Malformed SAM line detected");
    EXPECT_EQ(out, std::vector<char>{'x'});
    EXPECT_EQ(info.pos, 1234);
    EXPECT_EQ(key, 77u);

    // The same good line is refused when error already holds text, so callers have to clear it
    // before each call.
    error = "earlier";
    EXPECT_FALSE(util::pack_sam_line_to_BGZF_blocks(out, info, key, LINE, HEADER, error));
    EXPECT_EQ(out, std::vector<char>{'x'});

    // A record the layout cannot hold is refused, with its index fields still reported.
    BamRecord record;
    error.clear();
    ASSERT_TRUE(util::parse_sam_line_to_bam_record(LINE, record, HEADER.refs, error));
    // Lengthened after parsing, so that the refusal comes from storing the record and not from
    // reading the line.
    record.read_name.assign(300, 'n');
    EXPECT_FALSE(util::pack_bam_record_to_BGZF_blocks(out, info, key, record, error));
    EXPECT_EQ(error, "Read name longer than 254 characters cannot be stored in a BAM record");
    EXPECT_EQ(out, std::vector<char>{'x'});
    // Unlike the parse failure above, this one has replaced the earlier 1234 and 77; only the
    // packed output is untouched.
    EXPECT_EQ(info.pos, 99);
    EXPECT_EQ(key, record.sorting_key());
}

}  // namespace
