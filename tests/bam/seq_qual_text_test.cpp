#include "bam/seq_qual_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace brim::bam::detail;

constexpr std::string_view LETTERS = "=ACMGRSVTWYHKDBN";

// The packed bytes of `text` one base at a time, as the format defines them; U reads as T.
std::vector<uint8_t> packed_one_by_one(const std::string& text) {
    std::vector<uint8_t> bytes((text.size() + 1) / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto code = static_cast<uint8_t>(LETTERS.find(text[i] == 'U' ? 'T' : text[i]));
        bytes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? code << 4 : code);
    }
    return bytes;
}

using Packer = bool (*)(const char*, std::size_t, uint8_t*);

// Packs a copy of `text` in a buffer of exactly its size (so that a read past it shows under
// AddressSanitizer) into an output with guard bytes behind the (size + 1) / 2 it may write.
bool pack(Packer packer, const std::string& text, std::vector<uint8_t>& out) {
    const std::vector<char> exact(text.begin(), text.end());
    std::vector<uint8_t> buffer((text.size() + 1) / 2 + 16, 0xA5);
    const bool ok = packer(exact.data(), exact.size(), buffer.data());
    for (size_t i = (text.size() + 1) / 2; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "written past the packed bytes, length " << text.size();
    }
    buffer.resize((text.size() + 1) / 2);
    out = std::move(buffer);
    return ok;
}

std::vector<size_t> lengths_to_try() {
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 100; ++length) lengths.push_back(length);
    for (size_t length : {127u, 128u, 129u, 149u, 150u, 151u, 4999u, 5000u, 5001u}) lengths.push_back(length);
    return lengths;
}

// Every length around the 8-, 16- and 32-base steps and the padded or overlapping last step,
// of both the wide and the word-wise packer, against a base-by-base reference.
TEST(BaseLetters, PackLikeOneByOne) {
    std::mt19937 random(3);
    const std::string letters = std::string(LETTERS) + "U";
    for (const Packer packer : {&pack_base_letters, &pack_base_letters_in_words}) {
        for (const size_t length : lengths_to_try()) {
            std::string text;
            for (size_t i = 0; i < length; ++i) text += letters[random() % letters.size()];
            std::vector<uint8_t> out;
            ASSERT_TRUE(pack(packer, text, out)) << text;
            ASSERT_EQ(out, packed_one_by_one(text)) << text;
        }
    }
}

// One character that is no base letter, at every position (or, for long texts, near each end
// and each step boundary), of every kind: lower case, other letters, blanks, control bytes and
// bytes of 128 and more, including those whose low bits match a base letter's.
TEST(BaseLetters, RefuseAnyOtherCharacterAnywhere) {
    const std::string others = std::string("acgtnuxXZEIO.*-0 \t\n", 19) + std::string(1, '\0') +
                               "\x01\x7f\x80\xc1\xd4\xff\x1d\x2d\x6d\x9d";
    std::mt19937 random(4);
    for (const Packer packer : {&pack_base_letters, &pack_base_letters_in_words}) {
        for (const size_t length : lengths_to_try()) {
            if (length == 0) continue;
            std::string valid;
            for (size_t i = 0; i < length; ++i) valid += "ACGTN"[random() % 5];
            std::vector<size_t> positions;
            for (size_t at = 0; at < length; ++at) {
                if (length <= 100 || at < 40 || at + 40 >= length || at % 31 == 0) positions.push_back(at);
            }
            for (const size_t at : positions) {
                std::string text = valid;
                text[at] = others[(at + length) % others.size()];
                std::vector<uint8_t> out;
                EXPECT_FALSE(pack(packer, text, out)) << "length " << length << ", byte "
                                                      << int(static_cast<uint8_t>(text[at])) << " at " << at;
            }
        }
    }
}

// The bases before whatever ends them (a blank, another character or the end of what may be
// read) are packed and counted, at every length around the 32-base steps; past `max_bases`
// nothing is claimed. Inputs sit in buffers of their exact size, for AddressSanitizer.
TEST(BaseLetters, PackToEndFindsTheEndAndPacks) {
    if (!cpu_has_avx2()) {
        GTEST_SKIP() << "packed to the end only with AVX2";
    }
    constexpr size_t MAX = 160;
    std::mt19937 random(6);
    const std::string letters = std::string(LETTERS) + "U";
    for (const size_t length : lengths_to_try()) {
        std::string bases;
        for (size_t i = 0; i < length; ++i) bases += letters[random() % letters.size()];
        for (const std::string ending : {"", "\t", " ", "x", "\n*", "a"}) {
            const std::string text = bases + ending + std::string(random() % 40, 'A');
            const std::vector<char> exact(text.begin(), text.end());
            const size_t available = ending.empty() ? length : exact.size();
            std::vector<uint8_t> out(MAX / 2 + 16, 0xA5);
            const size_t count = pack_bases_to_end(exact.data(), available, out.data(), MAX);
            if (length > MAX) {
                EXPECT_EQ(count, NOT_PACKED) << length;
                continue;
            }
            ASSERT_EQ(count, length) << "ending '" << ending << "'";
            out.resize((length + 1) / 2);
            ASSERT_EQ(out, packed_one_by_one(bases)) << "ending '" << ending << "'";
        }
    }
}

TEST(QualityText, ValuesAndBlankCheck) {
    std::mt19937 random(5);
    for (size_t length = 0; length <= 70; ++length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('!' + random() % 94);
        if (length > 2) text[length / 2] = static_cast<char>(0xC8);  // above '~': no range check
        const std::vector<char> exact(text.begin(), text.end());
        std::vector<uint8_t> values(length);
        EXPECT_TRUE(quality_values(exact.data(), length, values.data()));
        for (size_t i = 0; i < length; ++i) {
            ASSERT_EQ(values[i], static_cast<uint8_t>(text[i] - 33)) << "length " << length << " at " << i;
        }
        // Anything below '!' at any position is reported, and the values are written all the same.
        for (size_t at = 0; at < length; ++at) {
            std::string bad = text;
            bad[at] = " \t\r\x01"[at % 4];
            const std::vector<char> bad_exact(bad.begin(), bad.end());
            EXPECT_FALSE(quality_values(bad_exact.data(), length, values.data())) << length << " " << at;
            EXPECT_EQ(values[at], static_cast<uint8_t>(bad[at] - 33));
        }
    }
}

}  // namespace
