#include "bam/sam_numbers.h"

#include <cmath>

namespace brim::bam::detail {

// The common plain form skips the copy that std::stoi needs.
int to_int(std::string_view text) {
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size()) {
        return value;
    }
    return std::stoi(std::string(text));
}

// Only plain normal values skip the copy, so that underflow and the other special cases are
// judged by std::stof itself.
float to_float(std::string_view text) {
    float value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isnormal(value)) {
        return value;
    }
    return std::stof(std::string(text));
}

std::string float_to_stripped_string(float value) {
    char buffer[64];
    const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 6);
    std::string text(buffer, result.ptr);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    return text;
}

}  // namespace brim::bam::detail
