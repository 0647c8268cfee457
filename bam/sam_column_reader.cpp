#include "bam/sam_column_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace brim::bam::detail {
namespace {

// Separators are searched eight bytes at a time over the first bytes of a column, where most
// columns end and a call to the C library costs more than the search; past those, memchr's
// wide search is faster.
constexpr bool WORDWISE = std::endian::native == std::endian::little;
constexpr std::size_t SHORT_COLUMN = 256;
constexpr uint64_t EVERY_BYTE = 0x0101010101010101u;
constexpr uint64_t TOP_BITS = 0x8080808080808080u;

uint64_t load_word(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The top bit of the lowest byte below `limit` (at most 128) is set, and no bit below it; bytes
// above it may be marked falsely, through the borrow.
constexpr uint64_t bytes_below(uint64_t word, uint8_t limit) {
    return (word - EVERY_BYTE * limit) & ~word & TOP_BITS;
}

std::size_t lowest_marked_byte(uint64_t marks) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

const char* find_byte(const char* from, const char* end, char byte) {
    return from < end ? static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)))
                      : nullptr;
}

}  // namespace

std::size_t find_blank(std::string_view text, std::size_t at) {
    const char* data = text.data();
    const std::size_t size = text.size();
    if constexpr (WORDWISE) {
        for (const std::size_t short_end = at + SHORT_COLUMN; at + 8 <= size && at < short_end;) {
            // Every blank is below '!'; so are the other control characters, which are no
            // separators: past one of those, the search goes on from the byte after it.
            const uint64_t marks = bytes_below(load_word(data + at), '!');
            if (marks == 0) {
                at += 8;
                continue;
            }
            const std::size_t found = at + lowest_marked_byte(marks);
            if (is_blank(data[found])) {
                return found;
            }
            at = found + 1;
        }
    }
    // A long column normally ends at a tab: find that, then check the column for other blanks
    // in one pass without branches, and walk it byte by byte only when it has one.
    const char* tab = find_byte(data + at, data + size, '\t');
    const std::size_t end = tab == nullptr ? size : static_cast<std::size_t>(tab - data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    uint8_t blank = 0;
    for (std::size_t i = at; i < end; ++i) {
        const uint8_t c = bytes[i];
        blank |= static_cast<uint8_t>((c == ' ') | (static_cast<uint8_t>(c - '\t') <= 4));
    }
    if (blank == 0) {
        return end;
    }
    while (at < end && !is_blank(data[at])) {
        ++at;
    }
    return at;
}

std::size_t find_tab(std::string_view text, std::size_t at) {
    const char* data = text.data();
    const std::size_t size = text.size();
    if constexpr (WORDWISE) {
        for (const std::size_t short_end = at + SHORT_COLUMN; at + 8 <= size && at < short_end; at += 8) {
            const uint64_t marks = bytes_below(load_word(data + at) ^ (EVERY_BYTE * '\t'), 1);
            if (marks != 0) {
                return at + lowest_marked_byte(marks);
            }
        }
    }
    const char* tab = find_byte(data + at, data + size, '\t');
    return tab == nullptr ? size : static_cast<std::size_t>(tab - data);
}

std::size_t count_tabs(std::string_view text, std::size_t at) {
    // 32-bit sums: a count kept in 64 bits stops the loop from vectorising well.
    uint32_t count = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        count += text[i] == '\t';
    }
    return count;
}

std::string_view SamColumnReader::text() {
    if (m_stopped) {
        return {};
    }
    skip_blanks();
    const std::size_t start = m_pos;
    m_pos = find_blank(m_line, start);
    return m_line.substr(start, m_pos - start);
}

}  // namespace brim::bam::detail
