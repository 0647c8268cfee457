#include "bam/sam_column_reader.h"

#include <cstdint>

namespace brim::bam::detail {

std::string_view SamColumnReader::text() {
    if (m_stopped) {
        return {};
    }
    while (m_pos < m_line.size() && is_blank(m_line[m_pos])) {
        ++m_pos;
    }
    const std::size_t start = m_pos;
    m_pos = token_end(start);
    return m_line.substr(start, m_pos - start);
}

// Columns are normally ended by a tab: find it with memchr, then check the column for other
// blanks in one branch-free pass, and walk byte by byte only when there is one.
std::size_t SamColumnReader::token_end(std::size_t start) const {
    const std::size_t tab = m_line.find('\t', start);
    const std::size_t end = tab == std::string_view::npos ? m_line.size() : tab;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m_line.data());
    uint8_t blank = 0;
    for (std::size_t i = start; i < end; ++i) {
        const uint8_t c = bytes[i];
        blank |= static_cast<uint8_t>((c == ' ') | (static_cast<uint8_t>(c - '\t') <= 4));
    }
    if (blank == 0) {
        return end;
    }
    std::size_t i = start;
    while (i < end && !is_blank(m_line[i])) {
        ++i;
    }
    return i;
}

}  // namespace brim::bam::detail
