#pragma once
// Appends SAM tag text to a string through a small stack buffer, so that writing one number
// costs a std::to_chars call and no string growth check. One writer per output string, on the
// caller's thread; the caller owns the string. Call flush() before reading the string.

#include <charconv>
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
        if (text.size() > BUFFER_SIZE - m_used) {
            flush();
            m_out.append(text);
            return;
        }
        std::memcpy(m_buffer + m_used, text.data(), text.size());
        m_used += text.size();
    }

    /// Writes "," and the number: the element separator of SAM arrays and MM skip lists.
    template <typename Integer>
    void put_element(Integer value) {
        make_room(MAX_NUMBER_TEXT + 1);
        m_buffer[m_used++] = ',';
        put_digits(value);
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

    void make_room(size_t bytes) {
        if (m_used + bytes > BUFFER_SIZE) {
            flush();
        }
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
