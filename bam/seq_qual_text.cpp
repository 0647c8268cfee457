#include "bam/seq_qual_text.h"

#include "bam/bam_codes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SEQ_RELAY_X86_KERNELS 1
#endif

namespace brim::bam::detail {
namespace {

using CodeMap = std::array<int8_t, 256>;

// Every character to -1, each base letter to its code, U to T's.
constexpr CodeMap BASE_CODES = [] {
    CodeMap map{};
    map.fill(-1);
    for (std::size_t i = 0; i < util::SEQ_LETTERS.size(); ++i) {
        map[static_cast<uint8_t>(util::SEQ_LETTERS[i])] = static_cast<int8_t>(i);
    }
    map['U'] = map['T'];
    return map;
}();

// The packed byte of every pair of characters, first character in the low byte of the index,
// negative for a pair with a bad character: one look-up per two bases. Only the entries of real
// bases are ever touched.
const int16_t* pair_codes() {
    static const std::vector<int16_t> CODES = [] {
        std::vector<int16_t> codes(1u << 16);
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                const int8_t hi = BASE_CODES[first];
                const int8_t lo = BASE_CODES[second];
                codes[first | second << 8] = (hi | lo) < 0 ? int16_t{-1} : static_cast<int16_t>(hi << 4 | lo);
            }
        }
        return codes;
    }();
    return CODES.data();
}

#if SEQ_RELAY_X86_KERNELS

// Codes of the characters whose high nibble is `high`, indexed by their low nibble; 0xFF where
// there is no base. Every base letter has a high nibble of 3, 4 or 5.
constexpr std::array<uint8_t, 16> codes_of_row(unsigned high) {
    std::array<uint8_t, 16> row{};
    for (unsigned low = 0; low < 16; ++low) {
        row[low] = static_cast<uint8_t>(BASE_CODES[high << 4 | low]);
    }
    return row;
}

constexpr auto ROW_3 = codes_of_row(3);
constexpr auto ROW_4 = codes_of_row(4);
constexpr auto ROW_5 = codes_of_row(5);

struct BaseRows {
    __m256i row3, row4, row5;
};

[[gnu::target("avx2")]] inline __m256i broadcast_row(const std::array<uint8_t, 16>& row) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data())));
}

// The codes of 32 characters, 0xFF for a character that is no base, packed into 16 bytes; the
// codes are OR-ed into `bad`, whose top bits then tell of a bad character.
[[gnu::target("avx2")]] inline __m128i pack_32(const BaseRows& rows, __m256i chars, __m256i& bad) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(chars, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(chars, 4), nibble);
    const __m256i in3 = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(3));
    const __m256i in4 = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(4));
    const __m256i in5 = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(5));
    __m256i codes = _mm256_and_si256(in3, _mm256_shuffle_epi8(rows.row3, low));
    codes = _mm256_or_si256(codes, _mm256_and_si256(in4, _mm256_shuffle_epi8(rows.row4, low)));
    codes = _mm256_or_si256(codes, _mm256_and_si256(in5, _mm256_shuffle_epi8(rows.row5, low)));
    // Outside the three rows: 0xFF.
    codes = _mm256_or_si256(codes, _mm256_andnot_si256(_mm256_or_si256(in3, _mm256_or_si256(in4, in5)),
                                                       _mm256_set1_epi8(-1)));
    bad = _mm256_or_si256(bad, codes);
    // Pairs as 16-bit words, first code low: first << 4 | second, then one byte per word.
    const __m256i pairs = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(codes, _mm256_set1_epi16(0xFF)), 4),
                                          _mm256_srli_epi16(codes, 8));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0xD8);
    return _mm256_castsi256_si128(bytes);
}

[[gnu::target("avx2")]] bool pack_avx2(const char* text, std::size_t count, uint8_t* out) {
    const BaseRows rows{broadcast_row(ROW_3), broadcast_row(ROW_4), broadcast_row(ROW_5)};
    __m256i bad = _mm256_setzero_si256();
    std::size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j / 2), pack_32(rows, chars, bad));
    }
    int last_code = 0;
    if (j < count && count >= 32) {
        // The last 32 bases, or the 32 before an odd last one, loaded where they stand: the
        // bytes they share with the blocks before get the same values again.
        const std::size_t last = (count - 32) & ~std::size_t{1};
        const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last / 2), pack_32(rows, chars, bad));
        if (count % 2 != 0) {
            last_code = BASE_CODES[static_cast<uint8_t>(text[count - 1])];
            out[count / 2] = static_cast<uint8_t>(static_cast<unsigned>(last_code) << 4);
        }
    } else if (j < count) {
        // A short text padded with '=', whose code 0 leaves the low nibble of an odd last base 0.
        alignas(32) char rest[32];
        std::memset(rest, '=', sizeof rest);
        std::memcpy(rest, text, count);
        alignas(16) uint8_t packed[16];
        const __m256i chars = _mm256_load_si256(reinterpret_cast<const __m256i*>(rest));
        _mm_store_si128(reinterpret_cast<__m128i*>(packed), pack_32(rows, chars, bad));
        std::memcpy(out, packed, (count + 1) / 2);
    }
    return _mm256_movemask_epi8(bad) == 0 && last_code >= 0;
}

// The bases before the first character that is none, packed; NOT_PACKED when there is none
// within `max_bases`. Blocks of 32 are loaded where `available` allows, the rest padded with
// NULs, which are no bases.
[[gnu::target("avx2")]] std::size_t pack_avx2_to_end(const char* text, std::size_t available, uint8_t* out,
                                                     std::size_t max_bases) {
    const BaseRows rows{broadcast_row(ROW_3), broadcast_row(ROW_4), broadcast_row(ROW_5)};
    for (std::size_t j = 0; j <= max_bases && j <= available; j += 32) {
        __m256i chars;
        if (j + 32 <= available) {
            chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + j));
        } else {
            alignas(32) char rest[32] = {};
            std::memcpy(rest, text + j, available - j);
            chars = _mm256_load_si256(reinterpret_cast<const __m256i*>(rest));
        }
        __m256i bad = _mm256_setzero_si256();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j / 2), pack_32(rows, chars, bad));
        const auto marks = static_cast<unsigned>(_mm256_movemask_epi8(bad));
        if (marks != 0) {
            const std::size_t count = j + static_cast<std::size_t>(std::countr_zero(marks));
            if (count > max_bases) {
                return NOT_PACKED;
            }
            if (count % 2 != 0) {
                // The pair of the last base and the end saturated to 0xFF: the base's code alone.
                out[count / 2] = static_cast<uint8_t>(BASE_CODES[static_cast<uint8_t>(text[count - 1])] << 4);
            }
            return count;
        }
    }
    return NOT_PACKED;
}

#endif

}  // namespace

std::size_t pack_bases_to_end(const char* text, std::size_t available, uint8_t* out, std::size_t max_bases) {
#if SEQ_RELAY_X86_KERNELS
    if (cpu_has_avx2()) {
        return pack_avx2_to_end(text, available, out, max_bases);
    }
#endif
    (void)text, (void)available, (void)out, (void)max_bases;
    return NOT_PACKED;
}

bool cpu_has_avx2() {
#if SEQ_RELAY_X86_KERNELS
    static const bool SUPPORTED = [] {
        __builtin_cpu_init();  // in case the first call comes before the runtime's own start-up
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return SUPPORTED;
#else
    return false;
#endif
}

bool pack_base_letters(const char* text, std::size_t count, uint8_t* out) {
#if SEQ_RELAY_X86_KERNELS
    if (cpu_has_avx2()) {
        return pack_avx2(text, count, out);
    }
#endif
    return pack_base_letters_in_words(text, count, out);
}

// Eight bases loaded and four packed bytes stored at once, then pairs, then an odd last base.
bool pack_base_letters_in_words(const char* text, std::size_t count, uint8_t* out) {
    const auto* chars = reinterpret_cast<const uint8_t*>(text);
    const int16_t* codes = pair_codes();
    int bad = 0;  // codes OR-ed together and checked once
    std::size_t j = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; j + 8 <= count; j += 8) {
            uint64_t bases;
            std::memcpy(&bases, chars + j, sizeof bases);
            const int16_t a = codes[bases & 0xFFFF], b = codes[bases >> 16 & 0xFFFF],
                          c = codes[bases >> 32 & 0xFFFF], d = codes[bases >> 48];
            bad |= a | b | c | d;
            const uint32_t packed = static_cast<uint32_t>(a & 0xFF) | static_cast<uint32_t>(b & 0xFF) << 8 |
                                    static_cast<uint32_t>(c & 0xFF) << 16 | static_cast<uint32_t>(d & 0xFF) << 24;
            std::memcpy(out, &packed, sizeof packed);
            out += sizeof packed;
        }
    }
    for (; j + 1 < count; j += 2) {
        const int16_t code = codes[chars[j] | chars[j + 1] << 8];
        bad |= code;
        *out++ = static_cast<uint8_t>(code);
    }
    if (j < count) {
        const int8_t hi = BASE_CODES[chars[j]];
        bad |= hi;
        *out = static_cast<uint8_t>(hi << 4);
    }
    return bad >= 0;
}

bool quality_values(const char* text, std::size_t count, uint8_t* out) {
    std::size_t i = 0;
    bool printable = true;
#if defined(__SSE2__)
    const __m128i offset = _mm_set1_epi8(33);
    __m128i lowest = _mm_set1_epi8(-1);
    for (; i + 16 <= count; i += 16) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        lowest = _mm_min_epu8(lowest, chars);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(chars, offset));
    }
    if (i < count && count >= 16) {
        // The last 16 characters where they stand: those seen before are converted again.
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + count - 16));
        lowest = _mm_min_epu8(lowest, chars);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count - 16), _mm_sub_epi8(chars, offset));
        i = count;
    }
    const __m128i space = _mm_set1_epi8(' ');
    printable = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(lowest, space), lowest)) == 0;
#endif
    uint8_t low = 0xFF;
    for (; i < count; ++i) {
        low = std::min(low, static_cast<uint8_t>(text[i]));
        out[i] = static_cast<uint8_t>(text[i] - 33);
    }
    return printable && low > ' ';
}

}  // namespace brim::bam::detail
