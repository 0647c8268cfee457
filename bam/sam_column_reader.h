#pragma once
// Reads the mandatory columns of a SAM line one by one, split at any blank (a departure from
// the format, which splits at tabs), and finds the separators of a line's columns and fields.
// A number that cannot be read stops the reading: every later column comes back empty. One
// reader per line, on the caller's thread; it views the line and owns nothing.

#include "bam/sam_numbers.h"

#include <cstddef>
#include <charconv>
#include <string_view>

namespace brim::bam::detail {

/// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// Offset of the first blank at or after `at`; the size of `text` when there is none.
[[nodiscard]] std::size_t find_blank(std::string_view text, std::size_t at);

/// Offset of the first tab at or after `at`; the size of `text` when there is none.
[[nodiscard]] std::size_t find_tab(std::string_view text, std::size_t at);

/// Number of tabs at or after `at`.
[[nodiscard]] std::size_t count_tabs(std::string_view text, std::size_t at);

class SamColumnReader {
public:
    explicit SamColumnReader(std::string_view line) : m_line(line) {}

    /// The next column, after any blanks; empty at the end or once reading has stopped.
    std::string_view text();

    /// The next column as a whole decimal number of type T; 0, and reading stops, when it is
    /// not one.
    template <typename T>
    T number() {
        if (m_stopped) {
            return 0;
        }
        skip_blanks();
        // Read in place: the number must take the whole column, up to a blank or the end.
        const char* start = m_line.data() + m_pos;
        const char* end = m_line.data() + m_line.size();
        T value = 0;
        const auto result = read_decimal(start, end, value);
        if (result.ptr == start || result.ec != std::errc() || (result.ptr != end && !is_blank(*result.ptr))) {
            m_stopped = true;
            return 0;
        }
        m_pos = static_cast<std::size_t>(result.ptr - m_line.data());
        return value;
    }

    /// Offset just past the last column read.
    [[nodiscard]] std::size_t position() const { return m_pos; }

private:
    void skip_blanks() {
        while (m_pos < m_line.size() && is_blank(m_line[m_pos])) {
            ++m_pos;
        }
    }

    std::string_view m_line;
    std::size_t m_pos = 0;
    bool m_stopped = false;
};

}  // namespace brim::bam::detail
