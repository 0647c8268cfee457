/*
 * Checks the text that the SAM writers produce, together with the functions that predict its
 * length. A writer fills an output string and returns false with a message on bad input; the
 * matching size function gets the same values and must give exactly the length of that string. The
 * failure checks preset the outputs, to show that a refused call leaves them as they were.
 */
#include "bam/bam_utils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using brim::bam::util::generate_move_table_string;
using brim::bam::util::make_unmapped_sam_line;
using brim::bam::util::move_table_string_size;
using brim::bam::util::unmapped_sam_line_size;
using brim::data_wrappers::v2::VecView;

TEST(UnmappedSamLine, Lines) {
    struct Case {
        const char* name;
        const char* sequence;
        const char* qstring;
        const char* expected;
    };
    // An empty sequence and quality string both come out as *, SAM's mark for a missing field.
    const Case cases[] = {
            {"r1", "", "", "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"},
            {"read 2", "ACGT", "!#I~", "read 2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!#I~"},
    };
    for (const auto& c : cases) {
        std::string out, error;
        ASSERT_TRUE(make_unmapped_sam_line(out, c.name, c.sequence, c.qstring, error));
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(error.empty());
        size_t size = 0;
        ASSERT_TRUE(unmapped_sam_line_size(size, c.name, c.sequence, c.qstring, error));
        EXPECT_EQ(size, out.size()) << c.name;
    }
}

TEST(UnmappedSamLine, Failures) {
    std::string out = "kept", error;
    size_t size = 7;
    // This call is wrong in two ways, an empty name and 3 bases against 2 qualities, and the size
    // mismatch must be the one reported.
    EXPECT_FALSE(make_unmapped_sam_line(out, "", "ACG", "!!", error));
    EXPECT_EQ(error, "sequence and qscore do not match size!");
    EXPECT_FALSE(unmapped_sam_line_size(size, "", "ACG", "!!", error));
    EXPECT_FALSE(make_unmapped_sam_line(out, "", "ACG", "!!!", error));
    EXPECT_EQ(error, "Empty read_name string provided!");
    EXPECT_FALSE(unmapped_sam_line_size(size, "", "ACG", "!!!", error));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(size, 7u);
}

TEST(MoveTable, Values) {
    struct Case {
        std::vector<uint8_t> moves;
        int8_t stride;
        const char* expected;
    };
    // The array holds signed bytes, so a move of 127 or more is split into 127s and a remainder:
    // 200 becomes 127,73 and 254 becomes 127,127,0. The remainder is written even when it is 0,
    // which shows where the value ends.
    const Case cases[] = {
            {{0}, 5, "mv:B:c,5,0"},
            {{1, 0, 127}, -6, "mv:B:c,-6,1,0,127,0"},
            {{126, 200, 254, 255}, -128, "mv:B:c,-128,126,127,73,127,127,0,127,127,1"},
    };
    for (const auto& c : cases) {
        std::string out = "old", error;
        auto moves = c.moves;
        const VecView<uint8_t> view(moves.data(), moves.size(), 1);
        ASSERT_TRUE(generate_move_table_string(out, view, c.stride, error));
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(move_table_string_size(view, c.stride), out.size()) << c.expected;
    }
}

// Every byte value, in runs long and short enough for each way the writer and the size take:
// runs of single digits are written eight at a time, anything else one by one.
TEST(MoveTable, EveryValueInLongTables) {
    std::mt19937 random(4);
    for (const unsigned largest : {1u, 9u, 126u, 255u}) {
        // Lengths of 20000 to 20006 leave between 0 and 6 moves over after groups of eight.
        std::vector<uint8_t> moves(20000 + random() % 7);
        for (auto& move : moves) move = static_cast<uint8_t>(random() % (largest + 1));
        // Random draws might miss a value, so each one is also placed directly, at index 1, 4, 7
        // and so on.
        for (unsigned value = 0; value <= largest; ++value) moves[3 * value + 1] = static_cast<uint8_t>(value);
        std::string expected = "mv:B:c,-3";
        for (const uint8_t move : moves) {
            unsigned rest = move;
            for (; rest >= 127; rest -= 127) expected += ",127";
            expected += "," + std::to_string(rest);
        }
        for (const size_t stride : {1u, 2u}) {
            std::vector<uint8_t> spread(moves.size() * stride, 99);
            // The gaps hold 99, so a writer that ignored the stride would put them in the text.
            for (size_t i = 0; i < moves.size(); ++i) spread[i * stride] = moves[i];
            const VecView<uint8_t> view(spread.data(), moves.size(), stride);
            std::string out, error;
            ASSERT_TRUE(generate_move_table_string(out, view, -3, error));
            EXPECT_TRUE(out == expected) << "values up to " << largest << ", stride " << stride;
            EXPECT_EQ(move_table_string_size(view, -3), expected.size());
        }
    }
}

TEST(MoveTable, StridedViewAndEmptyTable) {
    std::vector<uint8_t> interleaved = {1, 99, 0, 99, 2, 99};
    std::string out, error;
    ASSERT_TRUE(generate_move_table_string(out, VecView<uint8_t>(interleaved.data(), 3, 2), 4,
                                           error));
    EXPECT_EQ(out, "mv:B:c,4,1,0,2");

    // An empty table is refused and its size is 0, a length no written table can have because of
    // the prefix.
    out = "kept";
    EXPECT_FALSE(generate_move_table_string(out, VecView<uint8_t>(nullptr, 0, 1), 4, error));
    EXPECT_EQ(error, "Zero length move table provided to generate_move_table_string");
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(move_table_string_size(VecView<uint8_t>(nullptr, 0, 1), 4), 0u);
}

}  // namespace
