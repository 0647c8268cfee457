#include "bam/sam_column_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include "bam/seq_qual_text.h"

#include <immintrin.h>
#define SEQ_RELAY_AVX2_SEARCH 1
#endif

namespace brim::bam::detail {
namespace {

// A blank is searched 32 bytes at a time where the processor has AVX2, else 16 with SSE2 (every
// x86-64), in one pass that sees every kind of blank at once; elsewhere eight bytes at a time
// over the first bytes of a column, then memchr for a tab. A tab is searched 16 or eight bytes at
// a time over the first bytes of a field, where most fields end and a call to the C library
// costs more than the search; past those, memchr's wider search is faster.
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

#if SEQ_RELAY_AVX2_SEARCH
// The search for a blank 32 bytes at a time, for the long SEQ and QUAL columns. Sets `at` to the
// blank found, or to where fewer than 32 bytes are left.
[[gnu::target("avx2")]] bool find_blank_avx2(const char* data, std::size_t size, std::size_t& at) {
    const __m256i space = _mm256_set1_epi8(' ');
    for (; at + 32 <= size; at += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        auto marks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(bytes, space), bytes)));
        for (; marks != 0; marks &= marks - 1) {
            const std::size_t found = at + static_cast<std::size_t>(std::countr_zero(marks));
            if (is_blank(data[found])) {
                at = found;
                return true;
            }
        }
    }
    return false;
}
#endif

}  // namespace

std::size_t find_blank(std::string_view text, std::size_t at) {
    const char* data = text.data();
    const std::size_t size = text.size();
#if SEQ_RELAY_AVX2_SEARCH
    if (at + 32 <= size && cpu_has_avx2() && find_blank_avx2(data, size, at)) {
        return at;
    }
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time: bytes up to ' ' are blanks or other control characters, which
    // are no separators and are passed over.
    const __m128i space = _mm_set1_epi8(' ');
    for (; at + 16 <= size; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes)));
        for (; marks != 0; marks &= marks - 1) {
            const std::size_t found = at + static_cast<std::size_t>(std::countr_zero(marks));
            if (is_blank(data[found])) {
                return found;
            }
        }
    }
#endif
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
#if defined(__SSE2__)
    const __m128i tabs = _mm_set1_epi8('\t');
    for (const std::size_t short_end = at + SHORT_COLUMN; at + 16 <= size && at < short_end; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tabs)));
        if (marks != 0) {
            return at + static_cast<std::size_t>(std::countr_zero(marks));
        }
    }
#endif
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

std::size_t collect_tabs(std::string_view text, std::size_t at, std::size_t* offsets, std::size_t capacity) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t count = 0;
    const auto note = [&](std::size_t offset) {
        if (count < capacity) {
            offsets[count] = offset;
        }
        ++count;
    };
#if defined(__SSE2__)
    const __m128i tabs = _mm_set1_epi8('\t');
    const auto tab_marks = [data, tabs](std::size_t from) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tabs)));
    };
    for (; at + 16 <= size; at += 16) {
        for (unsigned marks = tab_marks(at); marks != 0; marks &= marks - 1) {
            note(at + static_cast<std::size_t>(std::countr_zero(marks)));
        }
    }
    if (at < size && size >= 16) {
        // The last 16 bytes of the text, without those already seen.
        for (unsigned marks = tab_marks(size - 16) >> (at - (size - 16)); marks != 0; marks &= marks - 1) {
            note(at + static_cast<std::size_t>(std::countr_zero(marks)));
        }
        at = size;
    }
#endif
    for (; at < size; ++at) {
        if (data[at] == '\t') {
            note(at);
        }
    }
    return count;
}

std::size_t count_tabs(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
    // Each block's tabs, as bytes of -1, are summed per lane and the lanes added at the end:
    // no branch per tab, and no population count, which the baseline processor lacks.
    const char* data = text.data();
    const std::size_t size = text.size();
    if (size < 16) {
        return collect_tabs(text, at, nullptr, 0);
    }
    const __m128i tabs = _mm_set1_epi8('\t');
    const auto tab_bytes = [data, tabs](std::size_t from) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from)), tabs);
    };
    const auto lane_total = [](__m128i counts) {
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    };
    std::size_t count = 0;
    while (at + 16 <= size) {
        __m128i counts = _mm_setzero_si128();
        for (int blocks = 0; blocks < 255 && at + 16 <= size; ++blocks, at += 16) {
            counts = _mm_sub_epi8(counts, tab_bytes(at));
        }
        count += lane_total(counts);
    }
    if (at < size) {
        // The last 16 bytes of the text, without the first `seen`, which were counted already.
        const auto seen = static_cast<char>(at - (size - 16));
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i unseen = _mm_cmpgt_epi8(lanes, _mm_set1_epi8(static_cast<char>(seen - 1)));
        count += lane_total(_mm_sub_epi8(_mm_setzero_si128(), _mm_and_si128(tab_bytes(size - 16), unseen)));
    }
    return count;
#else
    return collect_tabs(text, at, nullptr, 0);
#endif
}

}  // namespace brim::bam::detail
