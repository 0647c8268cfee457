#include "bam/sam_column_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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
            // The first few offsets are stored, the rest only counted.
            size_t offsets[4];
            const size_t count = collect_tabs(text, at, offsets, 4);
            ASSERT_EQ(count, count_tabs(text, at));
            size_t next = at;
            for (size_t i = 0; i < std::min<size_t>(count, 4); ++i) {
                next = text.find('\t', next);
                ASSERT_EQ(offsets[i], next) << "round " << round << " from " << at << " tab " << i;
                ++next;
            }
        }
    }
}

// Long runs of tabs and texts around a multiple of 16 bytes: every tab is counted, from every
// kind of start, however many share a column of the search.
TEST(SamSeparators, CountsManyTabs) {
    for (const size_t length : {size_t{15}, size_t{16}, size_t{17}, size_t{4079}, size_t{4080}, size_t{4097},
                                size_t{10000}}) {
        for (const bool all_tabs : {true, false}) {
            std::string text(length, '\t');
            if (!all_tabs) {
                for (size_t i = 0; i < length; i += 3) {
                    text[i] = 'x';
                }
            }
            for (const size_t at : {size_t{0}, size_t{1}, size_t{15}, length / 2, length - 1, length}) {
                const auto expected = static_cast<size_t>(std::count(text.begin() + static_cast<long>(at), text.end(), '\t'));
                EXPECT_EQ(count_tabs(text, at), expected) << length << (all_tabs ? " tabs" : " mixed") << " from " << at;
            }
        }
    }
}

// A plain reader of the same rules: columns split at blanks, numbers read as std::from_chars
// reads them and only when they take the whole column, reading stopped by one that does not.
class PlainReader {
public:
    explicit PlainReader(std::string_view line) : m_line(line) {}

    std::string_view text() {
        if (m_stopped) return {};
        skip_blanks();
        const size_t start = m_pos;
        while (m_pos < m_line.size() && !is_blank(m_line[m_pos])) ++m_pos;
        return m_line.substr(start, m_pos - start);
    }

    template <typename T>
    T number() {
        if (m_stopped) return 0;
        skip_blanks();
        T value = 0;
        const char* start = m_line.data() + m_pos;
        const char* end = m_line.data() + m_line.size();
        const auto result = std::from_chars(start, end, value);
        if (result.ptr == start || result.ec != std::errc() || (result.ptr != end && !is_blank(*result.ptr))) {
            m_stopped = true;
            return 0;
        }
        m_pos = static_cast<size_t>(result.ptr - m_line.data());
        return value;
    }

    size_t position() const { return m_pos; }

private:
    void skip_blanks() {
        while (m_pos < m_line.size() && is_blank(m_line[m_pos])) ++m_pos;
    }

    std::string_view m_line;
    size_t m_pos = 0;
    bool m_stopped = false;
};

// Lines of the mandatory columns' shape, with numbers of every width and sign, leading zeros,
// trailing text, runs of every blank, control bytes that are no separators and columns long
// enough to leave the first 16 and 64 bytes, read in the parser's order: the reader must agree
// with the plain one column by column. The last column is read by length, with the length of
// the one before, as QUAL is.
TEST(SamColumns, AgreeWithAPlainReader) {
    std::mt19937 random(21);
    const std::string blanks = " \t\n\v\f\r";
    // Columns 1, 3, 4, 7 and 8 are mostly numbers, so that most lines are read to the end.
    const auto token = [&random](size_t column) {
        constexpr bool NUMBER_COLUMN[] = {false, true, false, true, true, false, false, true, true, false, false};
        const bool number = column < std::size(NUMBER_COLUMN) && NUMBER_COLUMN[column] && random() % 10 != 0;
        std::string text;
        switch (number ? 0 : random() % 6) {
            case 0:
            case 1: {  // a number
                if (random() % 4 == 0) text += "-+"[random() % 2];
                if (random() % 5 == 0) text += "00";
                const size_t digits = 1 + random() % 12;
                for (size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + random() % 10);
                if (random() % 8 == 0) text += "x";
                return text;
            }
            case 2: {  // a long column
                const size_t length = 10 + random() % 200;
                for (size_t i = 0; i < length; ++i) text += "ACGT"[random() % 4];
                return text;
            }
            default: {  // a short one, control bytes and bytes of 128 and more included
                const std::string bytes = std::string("abz*=:,9_\x01\x1f\x7f\x80\xff", 14);
                const size_t length = 1 + random() % 20;
                for (size_t i = 0; i < length; ++i) text += bytes[random() % bytes.size()];
                return text;
            }
        }
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> tokens(1 + random() % 13);
        for (size_t c = 0; c < tokens.size(); ++c) tokens[c] = token(c);
        if (tokens.size() >= 10 && random() % 3 == 0) {
            // Column 9 as bases with something else inside, which ends the scan but not the column.
            tokens[9] = std::string(1 + random() % 40, 'G') + "x*\x01\x80"[random() % 4] + std::string(random() % 5, 'A');
        }
        if (tokens.size() >= 11 && random() % 2 == 0) {
            // The last column as long as the one before, now and then with a blank inside.
            tokens[10] = std::string(tokens[9].size(), 'I');
            if (random() % 3 == 0) tokens[10][random() % tokens[10].size()] = blanks[random() % blanks.size()];
        }
        std::string line;
        if (random() % 10 == 0) line += blanks[random() % blanks.size()];
        for (size_t c = 0; c < tokens.size(); ++c) {
            line += tokens[c];
            const size_t gap = random() % 10 == 0 ? 1 + random() % 3 : (c + 1 < tokens.size() ? 1 : 0);
            for (size_t i = 0; i < gap; ++i) line += random() % 3 == 0 ? blanks[random() % blanks.size()] : '\t';
        }
        // A copy of exactly the line's size, so that a read past it shows under AddressSanitizer.
        const std::vector<char> exact(line.begin(), line.end());
        const std::string_view view(exact.data(), exact.size());
        SamColumnReader reader(view);
        PlainReader plain(view);
        const auto where = [&](int column) { return "round " + std::to_string(round) + " column " + std::to_string(column); };
        ASSERT_EQ(reader.text(), plain.text()) << where(0);
        ASSERT_EQ(reader.number<uint16_t>(), plain.number<uint16_t>()) << where(1);
        ASSERT_EQ(reader.text(), plain.text()) << where(2);
        ASSERT_EQ(reader.number<int32_t>(), plain.number<int32_t>()) << where(3);
        ASSERT_EQ(reader.number<int32_t>(), plain.number<int32_t>()) << where(4);
        ASSERT_EQ(reader.text(), plain.text()) << where(5);
        ASSERT_EQ(reader.text(), plain.text()) << where(6);
        ASSERT_EQ(reader.number<int32_t>(), plain.number<int32_t>()) << where(7);
        ASSERT_EQ(reader.number<int32_t>(), plain.number<int32_t>()) << where(8);
        // Column 9 is read by a scan that stops at the first character other than A, C, G and
        // T, as SEQ is; what ends there without a blank, or a scan that cannot tell, goes the
        // plain way.
        const bool scan_tells = round % 5 != 0;
        const std::string_view before = reader.text_scanned([scan_tells](const char* text, size_t available) {
            const size_t length = static_cast<size_t>(
                    std::find_if(text, text + available, [](char c) { return std::strchr("ACGT", c) == nullptr || c == '\0'; }) - text);
            return scan_tells ? length : SamColumnReader::NOT_SCANNED;
        });
        ASSERT_EQ(before, plain.text()) << where(9);
        const auto no_blank = [length = before.size()](const char* text) {
            return std::none_of(text, text + length, is_blank);
        };
        ASSERT_EQ(reader.text_of_length(before.size(), no_blank), plain.text()) << where(10);
        ASSERT_EQ(reader.position(), plain.position()) << where(10);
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
