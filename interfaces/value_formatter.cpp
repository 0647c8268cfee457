/*
 * Turns strings, booleans and floating point numbers into text, putting the settable texts in
 * place of special values. Both floating point overloads share one template, which tries NaN, then
 * the infinities, and then chooses between "%f" output and a stream with the given precision.
 */
#include "interfaces/value_formatter.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace common {

namespace {

template <typename T>
std::string floating_text(const ValueFormatter& formatter, T value, int precision) {
    if (!formatter.nan_text.empty() && std::isnan(value)) {
        return formatter.nan_text;
    }
    // Only an infinity lies above the largest finite value, so the comparison finds it. NaN fails
    // both range tests and goes on to be written as a number.
    if (value > 0 && !formatter.positive_infinity_text.empty() &&
        value > std::numeric_limits<T>::max()) {
        return formatter.positive_infinity_text;
    }
    if (value < 0 && !formatter.negative_infinity_text.empty() &&
        value < std::numeric_limits<T>::lowest()) {
        return formatter.negative_infinity_text;
    }
    if (precision < 0) {
        return std::to_string(static_cast<double>(value));  // "%f"
    }
    std::ostringstream out;
    // Precision counts significant digits by default but decimals under std::fixed: 3.14159 at
    // precision 3 gives 3.14, or 3.142 when fixed.
    out.precision(precision);
    if (formatter.fixed_notation) {
        out << std::fixed;
    }
    out << value;
    return out.str();
}

}  // namespace

std::string ValueFormatter::format(const std::string& value) const {
    return value.empty() ? empty_string_text : value;
}

std::string ValueFormatter::format(bool value) const {
    const std::string& text = value ? true_text : false_text;
    if (text.empty()) {
        return value ? "1" : "0";
    }
    return text;
}

std::string ValueFormatter::format(float value) const {
    return floating_text(*this, value, float_precision);
}

std::string ValueFormatter::format(double value) const {
    return floating_text(*this, value, double_precision);
}

}  // namespace common
