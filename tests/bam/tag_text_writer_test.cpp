/*
 * Feeds one long mix of strings, numbers and element lists through a buffered text writer and
 * compares the result with a string built by plain std::to_string. The expected text repeats the
 * same calls in the same order, so a change to one half needs the same change in the other.
 */
#include "bam/tag_text_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using brim::bam::util::TagTextWriter;

// Long enough to cross the writer's buffer many times, with numbers of every width.
TEST(TagTextWriter, LongArraysMatchPlainFormatting) {
    std::mt19937_64 random(5);
    std::vector<uint64_t> numbers(5000);
    // The shift of 0 to 63 bits spreads the values over short and long decimal widths.
    for (auto& n : numbers) n = random() >> (random() % 64);
    numbers[17] = std::numeric_limits<uint64_t>::max();
    std::vector<uint8_t> bytes(9000);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k < 256 ? k : random());

    std::string out = "prefix";
    TagTextWriter text(out);
    text.put("A:");
    text.put_number(-42);
    text.put_elements(numbers.size(), [&](size_t k) { return numbers[k]; });
    text.put(';');
    text.put_byte_elements(bytes.size(), [&](size_t k) { return bytes[k]; });
    text.put(std::string(5000, 'x'));  // longer than the buffer
    text.put_split_byte_elements(bytes.size(), [&](size_t k) { return bytes[k]; });
    text.flush();

    std::string expected = "prefixA:-42";
    for (const auto n : numbers) expected += "," + std::to_string(n);
    expected += ';';
    for (const auto b : bytes) expected += "," + std::to_string(b);
    expected += std::string(5000, 'x');
    for (const auto b : bytes) {
        // Values above 126 are split into steps of 127 and a remainder, which may be zero: 126
        // gives ",126", 127 gives ",127,0" and 255 gives ",127,127,1".
        unsigned value = b;
        for (; value > 126; value -= 127) expected += ",127";
        expected += "," + std::to_string(value);
    }
    EXPECT_EQ(out, expected);
}
