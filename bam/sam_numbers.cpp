#include "bam/sam_numbers.h"

#include <cmath>
#include <cstdint>
#include <iterator>

namespace brim::bam::detail {

int to_int_in_general(std::string_view text) { return std::stoi(std::string(text)); }

namespace {

// A plain decimal of at most 24 bits of digits and ten decimals ("-12.75", "0.0123") is the
// quotient of two floats that hold their values exactly, and one division rounds it correctly:
// the same float std::stof gives, without its locale handling. False for any other text.
bool read_plain_float(std::string_view text, float& value) {
    constexpr float POWERS_OF_TEN[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    constexpr uint32_t EXACT_LIMIT = 1u << 24;
    const char* at = text.data();
    const char* const end = at + text.size();
    const bool negative = at != end && *at == '-';
    at += negative ? 1 : 0;
    uint64_t digits = 0;
    std::size_t count = 0;
    std::size_t decimals = 0;
    bool point = false;
    for (; at != end; ++at) {
        if (*at == '.' && !point) {
            point = true;
            continue;
        }
        const auto digit = static_cast<unsigned char>(*at - '0');
        if (digit > 9 || count == 9) {
            return false;
        }
        digits = digits * 10 + digit;
        ++count;
        decimals += point ? 1 : 0;
    }
    if (count == 0 || digits > EXACT_LIMIT || decimals >= std::size(POWERS_OF_TEN)) {
        return false;
    }
    const float magnitude = static_cast<float>(digits) / POWERS_OF_TEN[decimals];
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

// Only plain normal values skip the copy, so that underflow and the other special cases are
// judged by std::stof itself.
float to_float(std::string_view text) {
    if (float value = 0; read_plain_float(text, value) && std::isnormal(value)) {
        return value;
    }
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
