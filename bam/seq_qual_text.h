#pragma once
// SEQ and QUAL text to their BAM bytes in wide steps: bases checked and packed 32 at a time
// where the processor has AVX2 (chosen once at run time), else eight at a time; qualities
// converted 16 at a time. Stateless apart from code tables built once, thread-safely; any
// thread. The caller owns both text and output.

#include <cstddef>
#include <cstdint>

namespace brim::bam::detail {

/// Packs `count` base letters of "=ACMGRSVTWYHKDBN" (U read as T) into (count + 1) / 2 bytes at
/// `out`, two 4-bit codes per byte, earlier base high; an odd count leaves the last low nibble 0.
/// False when any character is outside those letters, lower-case included; `out` then holds
/// unspecified bytes.
[[nodiscard]] bool pack_base_letters(const char* text, std::size_t count, uint8_t* out);

/// The same eight bases at a time on any processor: what pack_base_letters runs without AVX2.
[[nodiscard]] bool pack_base_letters_in_words(const char* text, std::size_t count, uint8_t* out);

/// Packs the base letters at `text` up to the first character that is none, found in the same
/// pass, and gives their count: `available` characters may be read and `out` takes
/// max_bases / 2 + 16 bytes. Packs as pack_base_letters does (an odd last base's low nibble 0).
/// Gives NOT_PACKED, with `out` unspecified, when there is no such character within the first
/// `max_bases` or the processor lacks AVX2: the caller then finds the end and packs as usual.
inline constexpr std::size_t NOT_PACKED = ~std::size_t{0};
[[nodiscard]] std::size_t pack_bases_to_end(const char* text, std::size_t available, uint8_t* out,
                                            std::size_t max_bases);

/// Whether the processor runs AVX2 code; checked once.
[[nodiscard]] bool cpu_has_avx2();

/// Phred values of QUAL text: each character's code minus 33, without a range check. Tells
/// whether every character, taken as an unsigned byte, was '!' or above: none a blank.
bool quality_values(const char* text, std::size_t count, uint8_t* out);

}  // namespace brim::bam::detail
