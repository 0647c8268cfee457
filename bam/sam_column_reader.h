#pragma once
// Reads the mandatory columns of a SAM line one by one, split at any blank (a departure from
// the format, which splits at tabs), and finds the separators of a line's columns and fields.
// A number that cannot be read stops the reading: every later column comes back empty. One
// reader per line, on the caller's thread; it views the line and owns nothing.

#include "bam/sam_numbers.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brim::bam::detail {

/// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool is_blank(char c) {
    constexpr uint64_t BLANKS = 1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\v' | 1ull << '\f' | 1ull << '\r';
    return static_cast<unsigned char>(c) <= ' ' && (BLANKS >> static_cast<unsigned char>(c) & 1u) != 0;
}

/// Offset of the first blank at or after `at`; the size of `text` when there is none.
[[nodiscard]] std::size_t find_blank(std::string_view text, std::size_t at);

/// Offset of the first tab at or after `at`; the size of `text` when there is none.
[[nodiscard]] std::size_t find_tab(std::string_view text, std::size_t at);

/// Number of tabs at or after `at`.
[[nodiscard]] std::size_t count_tabs(std::string_view text, std::size_t at);

/// Number of tabs at or after `at`, with the offsets of the first `capacity` of them stored in
/// `offsets`, in order: one pass finds the ends of a line's optional fields.
[[nodiscard]] std::size_t collect_tabs(std::string_view text, std::size_t at, std::size_t* offsets,
                                       std::size_t capacity);

class SamColumnReader {
public:
    explicit SamColumnReader(std::string_view line) : m_line(line) {}

    /// The next column, after any blanks; empty at the end or once reading has stopped.
    std::string_view text() {
        if (m_stopped) {
            return {};
        }
        skip_blanks();
        const std::size_t start = m_pos;
        m_pos = column_end(start);
        return m_line.substr(start, m_pos - start);
    }

    /// The next column when it is `length` bytes long, found without a search: the byte after
    /// those must end it, and `check`, given them, must make sure none is a blank (it may do
    /// other work in the same pass). Else the column as text() finds it.
    template <typename Check>
    std::string_view text_of_length(std::size_t length, Check check) {
        if (m_stopped) {
            return {};
        }
        skip_blanks();
        const std::size_t end = m_pos + length;
        if (length != 0 && end <= m_line.size() && (end == m_line.size() || is_blank(m_line[end])) &&
            check(m_line.data() + m_pos)) {
            const std::string_view column = m_line.substr(m_pos, length);
            m_pos = end;
            return column;
        }
        return text();
    }

    /// The next column when `scan`, given its start and the bytes left in the line, finds its
    /// length (doing its own work in the same pass) and a blank or the end of the line follows;
    /// `scan` gives 0 or NOT_SCANNED when it cannot tell. Else the column as text() finds it.
    static constexpr std::size_t NOT_SCANNED = ~std::size_t{0};
    template <typename Scan>
    std::string_view text_scanned(Scan scan) {
        if (m_stopped) {
            return {};
        }
        skip_blanks();
        const std::size_t length = scan(m_line.data() + m_pos, m_line.size() - m_pos);
        if (length != 0 && length != NOT_SCANNED && length <= m_line.size() - m_pos) {
            const std::size_t end = m_pos + length;
            if (end == m_line.size() || is_blank(m_line[end])) {
                const std::string_view column = m_line.substr(m_pos, length);
                m_pos = end;
                return column;
            }
        }
        return text();
    }

    /// The next column as a whole decimal number of type T; 0, and reading stops, when it is
    /// not one.
    template <typename T>
    T number() {
        if (m_stopped) {
            return 0;
        }
        skip_blanks();
#if defined(__SSE2__)
        if constexpr (std::endian::native == std::endian::little) {
            // Most numbers are up to eight plain digits, read at once from the word where they
            // stand once the column's end is known; anything else goes the general way.
            if (m_pos + 16 <= m_line.size()) {
                const std::size_t end = column_end(m_pos);
                const bool negative = std::is_signed_v<T> && m_line[m_pos] == '-';
                const std::size_t first = m_pos + (negative ? 1 : 0);
                uint64_t word;
                std::memcpy(&word, m_line.data() + first, sizeof word);
                uint32_t magnitude = 0;
                if (end - first - 1 < 8 && digits_in_word(word, end - first, magnitude)) {
                    const int64_t number = negative ? -int64_t{magnitude} : int64_t{magnitude};
                    if (number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max()) {
                        m_pos = end;
                        return static_cast<T>(number);
                    }
                }
            }
        }
#endif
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
    // The first blank at or after `at`. Most columns end within 16 bytes, so that one look at
    // those, inline, finds the end, and often also tells that the next byte is no blank.
    std::size_t column_end(std::size_t at) {
#if defined(__SSE2__)
        if (at + 16 <= m_line.size()) {
            // The blanks themselves are marked (a space, or a byte from tab to carriage
            // return), so that no byte is looked at again.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_line.data() + at));
            const __m128i spaces = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
            const __m128i from_tab = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
            const __m128i tab_to_return = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
            const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(spaces, tab_to_return)));
            if (marks != 0) {
                const auto offset = static_cast<unsigned>(std::countr_zero(marks));
                const std::size_t found = at + offset;
                if (offset < 15 && (marks >> (offset + 1) & 1u) == 0) {
                    m_lone_blank = found;
                }
                return found;
            }
            return find_blank(m_line, at + 16);
        }
#endif
        return find_blank(m_line, at);
    }

    void skip_blanks() {
        if (m_pos == m_lone_blank) {
            ++m_pos;
            return;
        }
        while (m_pos < m_line.size() && is_blank(m_line[m_pos])) {
            ++m_pos;
        }
    }

    std::string_view m_line;
    std::size_t m_pos = 0;
    bool m_stopped = false;
    // Offset of a blank known to be followed by a byte that is none, as between most columns.
    std::size_t m_lone_blank = std::numeric_limits<std::size_t>::max();
};

}  // namespace brim::bam::detail
