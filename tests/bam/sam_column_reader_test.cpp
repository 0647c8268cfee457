#include "bam/sam_column_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using namespace brim::bam::detail;

// Texts of every length up to past the word-wise stretch, mixing column bytes of every kind
// (letters, bytes of 128 and more, control characters that are no separators) with each
// blank, searched from every start: the searches must agree with a plain walk.
TEST(SamSeparators, AgreeWithAPlainWalk) {
    const std::string column_bytes = std::string("ACGT=*:,0123456789\x01\x08\x0e\x1f!\x7f", 24) + "\x80\xa0\xff";
    const std::string blanks = " \t\n\v\f\r";
    std::mt19937 random(12);
    for (int round = 0; round < 3000; ++round) {
        const size_t length = random() % 300;
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            const bool blank = random() % (round % 2 == 0 ? 40 : 4) == 0;
            text += blank ? blanks[random() % blanks.size()] : column_bytes[random() % column_bytes.size()];
        }
        for (size_t at = 0; at <= text.size(); at += 1 + random() % 7) {
            size_t blank = at;
            while (blank < text.size() && !is_blank(text[blank])) ++blank;
            const size_t tab = std::min(text.find('\t', at), text.size());
            ASSERT_EQ(find_blank(text, at), blank) << "round " << round << " from " << at;
            ASSERT_EQ(find_tab(text, at), tab) << "round " << round << " from " << at;
            ASSERT_EQ(count_tabs(text, at), static_cast<size_t>(std::count(text.begin() + static_cast<long>(at),
                                                                           text.end(), '\t')));
        }
    }
}

TEST(SamColumns, NumbersTakeTheWholeColumn) {
    SamColumnReader columns("r1 17\t-5\f12x 9");
    EXPECT_EQ(columns.text(), "r1");
    EXPECT_EQ(columns.number<uint16_t>(), 17u);
    EXPECT_EQ(columns.number<int32_t>(), -5);
    EXPECT_EQ(columns.number<int32_t>(), 0);  // "12x" is no number: reading stops
    EXPECT_EQ(columns.text(), "");
    EXPECT_EQ(columns.number<int32_t>(), 0);

    SamColumnReader overflow("70000 5");
    EXPECT_EQ(overflow.number<uint16_t>(), 0u);
    EXPECT_EQ(overflow.text(), "");
}

}  // namespace
