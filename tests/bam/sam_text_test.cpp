#include "bam/bam_utils.h"

#include <gtest/gtest.h>

namespace {

using brim::bam::util::generate_move_table_string;
using brim::bam::util::make_unmapped_sam_line;
using brim::data_wrappers::v2::VecView;

TEST(UnmappedSamLine, Lines) {
    std::string out, error;
    ASSERT_TRUE(make_unmapped_sam_line(out, "r1", "", "", error));
    EXPECT_EQ(out, "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    ASSERT_TRUE(make_unmapped_sam_line(out, "read 2", "ACGT", "!#I~", error));
    EXPECT_EQ(out, "read 2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!#I~");
    EXPECT_TRUE(error.empty());
}

TEST(UnmappedSamLine, Failures) {
    std::string out = "kept", error;
    EXPECT_FALSE(make_unmapped_sam_line(out, "", "ACG", "!!", error));
    EXPECT_EQ(error, "sequence and qscore do not match size!");
    EXPECT_FALSE(make_unmapped_sam_line(out, "", "ACG", "!!!", error));
    EXPECT_EQ(error, "Empty read_name string provided!");
    EXPECT_EQ(out, "kept");
}

TEST(MoveTable, Values) {
    struct Case {
        std::vector<uint8_t> moves;
        int8_t stride;
        const char* expected;
    };
    const Case cases[] = {
            {{0}, 5, "mv:B:c,5,0"},
            {{1, 0, 127}, -6, "mv:B:c,-6,1,0,127,0"},
            {{126, 200, 254, 255}, -128, "mv:B:c,-128,126,127,73,127,127,0,127,127,1"},
    };
    for (const auto& c : cases) {
        std::string out = "old", error;
        auto moves = c.moves;
        ASSERT_TRUE(generate_move_table_string(out, VecView<uint8_t>(moves.data(), moves.size(), 1),
                                               c.stride, error));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(MoveTable, StridedViewAndEmptyTable) {
    std::vector<uint8_t> interleaved = {1, 99, 0, 99, 2, 99};
    std::string out, error;
    ASSERT_TRUE(generate_move_table_string(out, VecView<uint8_t>(interleaved.data(), 3, 2), 4,
                                           error));
    EXPECT_EQ(out, "mv:B:c,4,1,0,2");

    out = "kept";
    EXPECT_FALSE(generate_move_table_string(out, VecView<uint8_t>(nullptr, 0, 1), 4, error));
    EXPECT_EQ(error, "Zero length move table provided to generate_move_table_string");
    EXPECT_EQ(out, "kept");
}

}  // namespace
