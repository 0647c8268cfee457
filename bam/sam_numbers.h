#pragma once
// Numbers in SAM text, both ways: reading with the rules of std::stoi / std::stof (their
// exceptions included) and writing integers in decimal and floats in the toolkit's short form.
// Stateless; any thread.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <string_view>

namespace brim::bam::detail {

// Out of line, so that the short path stays small enough to inline.
template <typename T>
[[gnu::noinline]] std::from_chars_result read_decimal_in_general(const char* first, const char* last, T& value) {
    return std::from_chars(first, last, value);
}

/// std::from_chars for a decimal integer. The short numbers of SAM text (up to nine digits,
/// which no 32-bit type overflows on the way) are read without the general conversion's range
/// check per digit; longer ones, and failures, go to std::from_chars.
template <typename T>
inline std::from_chars_result read_decimal(const char* first, const char* last, T& value) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    const bool negative = std::is_signed_v<T> && first != last && *first == '-';
    const char* digits = first + (negative ? 1 : 0);
    const char* end = digits + std::min<std::ptrdiff_t>(last - digits, 9);
    const char* at = digits;
    int64_t magnitude = 0;
    for (; at != end && static_cast<unsigned char>(*at - '0') <= 9; ++at) {
        magnitude = magnitude * 10 + (*at - '0');
    }
    const int64_t number = negative ? -magnitude : magnitude;
    if (at == digits || (at != last && static_cast<unsigned char>(*at - '0') <= 9) ||
        number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        return read_decimal_in_general(first, last, value);
    }
    value = static_cast<T>(number);
    return {at, std::errc()};
}

/// The value of the first `count` bytes (1 to 8) of a little-endian word when they are all
/// decimal digits, the first in the low byte; false otherwise. No branch per digit: the digits
/// are checked together, moved to the top of the word behind zeros and summed in pairs, fours
/// and eights.
inline bool digits_in_word(uint64_t word, std::size_t count, uint32_t& value) {
    constexpr uint64_t EVERY_BYTE = 0x0101010101010101u;
    constexpr uint64_t TOP_BITS = 0x8080808080808080u;
    const uint64_t low = word & ~TOP_BITS;
    const uint64_t above_nine = low + EVERY_BYTE * (0x7F - '9');
    const uint64_t from_zero = low + EVERY_BYTE * (0x80 - '0');
    const uint64_t counted = count >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * count)) - 1;
    if (((above_nine | ~from_zero | word) & TOP_BITS & counted) != 0) {
        return false;
    }
    // Borrows of the bytes past the digits only run upwards, out of the word.
    uint64_t digits = (word - EVERY_BYTE * '0') << (8 * (8 - count));
    digits = digits * 10 + (digits >> 8);
    digits = ((digits & 0x000000FF000000FFu) * (100 + (1000000ull << 32)) +
              ((digits >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32))) >> 32;
    value = static_cast<uint32_t>(digits);
    return true;
}

/// std::stoi of the text, out of line.
[[gnu::noinline]] int to_int_in_general(std::string_view text);

/// Integer text with the rules of std::stoi: leading blanks, a sign and trailing text pass;
/// throws std::invalid_argument or std::out_of_range as it does. The common plain form is read
/// inline, without the copy that std::stoi needs.
inline int to_int(std::string_view text) {
    int value = 0;
    const auto result = read_decimal(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size()) {
        return value;
    }
    return to_int_in_general(text);
}

/// Float text with the rules of std::stof, exceptions included.
float to_float(std::string_view text);

/// printf "%f" of the value widened to double, without trailing zeros ("2.0" gives "2.").
std::string float_to_stripped_string(float value);

/// Appends an integer in decimal.
template <typename T>
void append_number(std::string& out, T value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace brim::bam::detail
