#pragma once
// ValueFormatter: turns one metadata value into text, with settable texts for special values and
// precisions for floating point. Build one per use; not shared between threads.

#include <charconv>
#include <concepts>
#include <string>

namespace common {

class ValueFormatter {
public:
    // A negative precision writes floating point values as "%f" does.
    int float_precision = -1;
    int double_precision = -1;
    // Empty texts are not used: the value is written as a number instead.
    std::string nan_text;
    std::string positive_infinity_text;
    std::string negative_infinity_text;
    std::string empty_string_text;
    std::string true_text;
    std::string false_text;
    bool fixed_notation = false;

    virtual ~ValueFormatter() = default;

    [[nodiscard]] std::string format(const std::string& value) const;
    [[nodiscard]] std::string format(bool value) const;
    [[nodiscard]] std::string format(float value) const;
    [[nodiscard]] std::string format(double value) const;

    // Every integer type in decimal, the 8-bit ones included (never as a character).
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    [[nodiscard]] std::string format(T value) const {
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        return std::string(buffer, result.ptr);
    }
};

}  // namespace common
