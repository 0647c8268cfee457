/*
 * Checks that the project's number readers agree with the standard library on the same texts. The
 * inputs are a fixed list of edge cases plus 20000 random ones from a fixed seed, so a failure
 * repeats on the next run. Each conversion, short path or reference, is turned into a string
 * holding either the value or the way it failed, and the tests compare those strings. No expected
 * numbers are written down: std::stoi, std::stof and std::from_chars supply them.
 */
#include "bam/sam_numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using brim::bam::detail::read_decimal;
using brim::bam::detail::to_float;
using brim::bam::detail::to_int;

// What a conversion gives: the value's bits, or the kind of exception it throws.
template <typename Value>
std::string outcome(const std::function<Value()>& convert) {
    try {
        const Value value = convert();
        // A float is compared by its bits, because std::to_string prints six decimals:
        // 0.0000000001 would read as 0.000000, the same as 0.
        if constexpr (std::is_same_v<Value, float>) {
            return "value " + std::to_string(std::bit_cast<uint32_t>(value));
        } else {
            return "value " + std::to_string(value);
        }
    } catch (const std::invalid_argument&) {
        return "invalid_argument";
    } catch (const std::out_of_range&) {
        return "out_of_range";
    }
}

std::vector<std::string> number_texts(unsigned seed, bool with_point) {
    // 16777217 is 2^24 + 1, which a float can't hold, so it rounds to 16777216. 3.4028236e38 lies
    // past the float range and makes std::stof throw out_of_range.
    std::vector<std::string> texts = {"0",          "-0",          "7",           "-7",          "123456789",
                                      "1234567890", "2147483647",  "2147483648",  "-2147483648", "-2147483649",
                                      "+5",         " 5",          "5x",          "-",           "",
                                      "00012",      "99999999999", "0.0123",      "-12.75",      ".5",
                                      "5.",         "1.50",        "16777216",    "16777217",    "0.0000000001",
                                      "1e5",        "1.5e-3",      "0x10",        "inf",         "-0.0",
                                      "0.00000000001", "3.4028236e38", "1.17549435e-38", "12.3.4", "1..2"};
    std::mt19937 random(seed);
    for (int i = 0; i < 20000; ++i) {
        std::string text = random() % 4 == 0 ? "-" : "";
        const unsigned digits = 1 + random() % 11;
        // With 3 digits the draw is 0 to 4: 0 gives a text like .123, while 3 and 4 are never
        // reached by the loop and leave a whole number, as digits + 1 does when with_point is
        // false.
        const unsigned point = with_point ? random() % (digits + 2) : digits + 1;
        for (unsigned d = 0; d < digits; ++d) {
            if (d == point) text += '.';
            text += static_cast<char>('0' + random() % 10);
        }
        texts.push_back(text);
    }
    return texts;
}

// The short paths must give exactly what the library conversions give, exceptions included.
TEST(SamNumbers, ShortPathsAsTheLibraryConversions) {
    using Conversion = std::function<std::string(const std::string&)>;
    struct Case {
        const char* library;
        unsigned seed;
        bool with_point;
        Conversion short_path;
        Conversion reference;
    };
    const Case cases[] = {
            {"stoi", 1, false, [](const std::string& text) { return outcome<int>([&] { return to_int(text); }); },
             [](const std::string& text) { return outcome<int>([&] { return std::stoi(text); }); }},
            {"stof", 2, true, [](const std::string& text) { return outcome<float>([&] { return to_float(text); }); },
             [](const std::string& text) { return outcome<float>([&] { return std::stof(text); }); }},
    };
    for (const Case& c : cases) {
        for (const auto& text : number_texts(c.seed, c.with_point)) {
            EXPECT_EQ(c.short_path(text), c.reference(text)) << c.library << " '" << text << "'";
        }
    }
}

template <typename T>
std::string decimal_outcome(const std::string& text, bool short_path) {
    T value = 0;
    const auto result = short_path ? read_decimal(text.data(), text.data() + text.size(), value)
                                   : std::from_chars(text.data(), text.data() + text.size(), value);
    // The stop position is compared even on failure. For uint16_t, 65536 is out of range yet
    // std::from_chars stops at 5, after all the digits, whereas -1 stops at 0 as an invalid
    // argument.
    return std::to_string(static_cast<int>(result.ec)) + " at " + std::to_string(result.ptr - text.data()) +
           (result.ec == std::errc() ? " value " + std::to_string(value) : "");
}

TEST(SamNumbers, DecimalsAsFromChars) {
    auto texts = number_texts(3, false);
    for (const char* text : {"65535", "65536", "70000", "4294967295", "4294967296", "12\t", "3 4", "-1"}) {
        texts.emplace_back(text);
    }
    for (const auto& text : texts) {
        EXPECT_EQ(decimal_outcome<int32_t>(text, true), decimal_outcome<int32_t>(text, false)) << text;
        EXPECT_EQ(decimal_outcome<uint16_t>(text, true), decimal_outcome<uint16_t>(text, false)) << text;
        EXPECT_EQ(decimal_outcome<uint32_t>(text, true), decimal_outcome<uint32_t>(text, false)) << text;
    }
}

}  // namespace
