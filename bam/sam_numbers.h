#pragma once
// Numbers in SAM text, both ways: reading with the rules of std::stoi / std::stof (their
// exceptions included) and writing integers in decimal and floats in the toolkit's short form.
// Stateless; any thread.

#include <charconv>
#include <string>
#include <string_view>

namespace brim::bam::detail {

/// Integer text with the rules of std::stoi: leading blanks, a sign and trailing text pass;
/// throws std::invalid_argument or std::out_of_range as it does.
int to_int(std::string_view text);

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
