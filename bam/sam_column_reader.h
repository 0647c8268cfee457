#pragma once
// Reads the mandatory columns of a SAM line one by one, split at any blank (a departure from
// the format, which splits at tabs). A number that cannot be read stops the reading: every later
// column comes back empty. One reader per line, on the caller's thread; it views the line and
// owns nothing.

#include <cstddef>
#include <charconv>
#include <string_view>

namespace brim::bam::detail {

/// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class SamColumnReader {
public:
    explicit SamColumnReader(std::string_view line) : m_line(line) {}

    /// The next column, after any blanks; empty at the end or once reading has stopped.
    std::string_view text();

    /// The next column as a whole decimal number of type T; 0, and reading stops, when it is
    /// not one.
    template <typename T>
    T number() {
        const std::string_view token = text();
        T value = 0;
        const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        if (token.empty() || result.ec != std::errc() || result.ptr != token.data() + token.size()) {
            m_stopped = true;
            return 0;
        }
        return value;
    }

    /// Offset just past the last column read.
    [[nodiscard]] std::size_t position() const { return m_pos; }

private:
    std::size_t token_end(std::size_t start) const;

    std::string_view m_line;
    std::size_t m_pos = 0;
    bool m_stopped = false;
};

}  // namespace brim::bam::detail
