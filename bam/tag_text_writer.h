#pragma once
// Appends SAM tag text to a string through a small stack buffer, so that writing one number
// costs a std::to_chars call and no string growth check. One writer per output string, on the
// caller's thread; the caller owns the string. Call flush() before reading the string.

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace brim::bam::util {

class TagTextWriter {
public:
    explicit TagTextWriter(std::string& out) : m_out(out) {}
    TagTextWriter(const TagTextWriter&) = delete;
    TagTextWriter& operator=(const TagTextWriter&) = delete;

    void put(char c) {
        make_room(1);
        m_buffer[m_used++] = c;
    }

    void put(std::string_view text) {
        if (text.size() > BUFFER_SIZE) {
            flush();
            m_out.append(text);
            return;
        }
        make_room(text.size());
        std::memcpy(m_buffer + m_used, text.data(), text.size());
        m_used += text.size();
    }

    /// Writes "," and value_of(k) for every k below count: the elements of a SAM array or the
    /// skip counts of an MM group. The cursor stays in a register while the loop runs.
    template <typename ValueOf>
    void put_elements(size_t count, ValueOf value_of) {
        size_t used = m_used;
        for (size_t k = 0; k < count; ++k) {
            used = with_room(used, MAX_NUMBER_TEXT + 1);
            m_buffer[used++] = ',';
            used = static_cast<size_t>(
                std::to_chars(m_buffer + used, m_buffer + BUFFER_SIZE, value_of(k)).ptr - m_buffer);
        }
        m_used = used;
    }

    /// The same for byte values (uint8_t), the elements of "C" arrays such as ML.
    template <typename ValueOf>
    void put_byte_elements(size_t count, ValueOf value_of) {
        size_t used = m_used;
        for (size_t k = 0; k < count; ++k) {
            used = with_room(used, 4);
            const ByteText& text = BYTE_TEXTS[static_cast<uint8_t>(value_of(k))];
            std::memcpy(m_buffer + used, text.chars, 4);
            used += text.length;
        }
        m_used = used;
    }

    /// The same for a signed 8-bit ("c") array that holds unsigned bytes, such as the move
    /// table: a value of 127 or more is written as one 127 per whole 127 it holds, then the rest.
    template <typename ValueOf>
    void put_split_byte_elements(size_t count, ValueOf value_of) {
        constexpr unsigned largest = 127;
        size_t used = m_used;
        for (size_t k = 0; k < count; ++k) {
            // The longest split of a byte, ",127,127,1", is 10 characters.
            used = with_room(used, 10);
            unsigned value = static_cast<uint8_t>(value_of(k));
            for (; value >= largest; value -= largest) {
                std::memcpy(m_buffer + used, BYTE_TEXTS[largest].chars, 4);
                used += 4;
            }
            std::memcpy(m_buffer + used, BYTE_TEXTS[value].chars, 4);
            used += BYTE_TEXTS[value].length;
        }
        m_used = used;
    }

    /// The same for contiguous bytes. Runs of eight single-digit values, the bulk of a move
    /// table, are written eight at a time.
    void put_split_bytes(const uint8_t* data, size_t count) {
        size_t used = m_used;
        size_t k = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; k + 8 <= count; k += 8) {
                uint64_t bytes;
                std::memcpy(&bytes, data + k, 8);
                // A byte of 10 or more sets its top bit when 118 is added; one of 128 or more
                // has it set already.
                if (((bytes + 0x7676767676767676u) | bytes) & 0x8080808080808080u) {
                    m_used = used;
                    put_split_byte_elements(8, [data = data + k](size_t i) { return data[i]; });
                    used = m_used;
                    continue;
                }
                used = with_room(used, 16);
                const uint64_t first = comma_digit_pairs(bytes & 0xFFFFFFFFu);
                const uint64_t second = comma_digit_pairs(bytes >> 32);
                std::memcpy(m_buffer + used, &first, 8);
                std::memcpy(m_buffer + used + 8, &second, 8);
                used += 16;
            }
        }
        m_used = used;
        put_split_byte_elements(count - k, [data = data + k](size_t i) { return data[i]; });
    }

    template <typename Integer>
    void put_number(Integer value) {
        make_room(MAX_NUMBER_TEXT);
        put_digits(value);
    }

    void flush() {
        m_out.append(m_buffer, m_used);
        m_used = 0;
    }

private:
    static constexpr size_t BUFFER_SIZE = 4096;
    static constexpr size_t MAX_NUMBER_TEXT = 20;  // the digits and sign of any 64-bit integer

    // ",<decimal>" of every byte value, copied whole (4 bytes) and advanced by its length, so
    // that random probabilities cost no branch on their number of digits.
    struct ByteText {
        char chars[4];
        uint32_t length;
    };
    static constexpr std::array<ByteText, 256> BYTE_TEXTS = [] {
        std::array<ByteText, 256> texts{};
        for (unsigned value = 0; value < 256; ++value) {
            ByteText& text = texts[value];
            text.chars[0] = ',';
            text.length = 1;
            if (value >= 100) text.chars[text.length++] = static_cast<char>('0' + value / 100);
            if (value >= 10) text.chars[text.length++] = static_cast<char>('0' + value / 10 % 10);
            text.chars[text.length++] = static_cast<char>('0' + value % 10);
        }
        return texts;
    }();

    void make_room(size_t bytes) { m_used = with_room(m_used, bytes); }

    // The fill after making room for `bytes` more behind `used` buffered characters.
    size_t with_room(size_t used, size_t bytes) {
        if (used + bytes > BUFFER_SIZE) {
            m_used = used;
            flush();
            return 0;
        }
        return used;
    }

    // ",d" for each of four single-digit bytes, as eight characters in a little-endian word.
    static uint64_t comma_digit_pairs(uint64_t four_bytes) {
        uint64_t spread = (four_bytes | four_bytes << 16) & 0x0000FFFF0000FFFFu;
        spread = (spread | spread << 8) & 0x00FF00FF00FF00FFu;
        return spread << 8 | 0x302C302C302C302Cu;
    }

    template <typename Integer>
    void put_digits(Integer value) {
        const auto result = std::to_chars(m_buffer + m_used, m_buffer + BUFFER_SIZE, value);
        m_used = static_cast<size_t>(result.ptr - m_buffer);
    }

    std::string& m_out;
    size_t m_used = 0;
    char m_buffer[BUFFER_SIZE];
};

}  // namespace brim::bam::util
