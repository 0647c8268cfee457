/*
 * Moves numbers and raw bytes between memory and a range, with a position that only goes forward.
 * Numbers pass through the `detail` helpers, which work on an unsigned integer of the same width
 * one byte at a time, so neither host byte order nor alignment matters. Both cursors check the
 * room left before touching memory and advance afterwards, so a call that throws leaves position
 * and bytes as they were.
 */
#pragma once
// Bounds-checked little-endian writer and reader over a caller-owned byte range, used to build
// and read BAM records. Not thread-safe; a cursor never owns the bytes it walks.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace brim::bam::io {

// Thrown when a read or write would leave the range; the text says which.
class BufferOverrun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* WRITE_OVERRUN_TEXT = "Hit end of buffer while writing data";
inline constexpr const char* READ_OVERRUN_TEXT = "Hit end of buffer while extracting data";

namespace detail {

// `make_unsigned_t` rejects floating-point types, so float goes by way of int32_t to uint32_t and
// double to uint64_t.
template <typename T>
using UnsignedOf = std::make_unsigned_t<
        std::conditional_t<std::is_floating_point_v<T>,
                           std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;

template <typename T>
inline void store_le(char* dst, T value) {
    auto bits = std::bit_cast<UnsignedOf<T>>(value);
    // Lowest byte first: the uint32_t 0x01020304 is stored as 04 03 02 01.
    for (size_t i = 0; i < sizeof(T); ++i) {
        dst[i] = static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
    }
}

template <typename T>
inline T load_le(const char* src) {
    UnsignedOf<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The cast to uint8_t comes first because a negative char would otherwise sign-extend and
        // set the bits of higher bytes.
        bits |= static_cast<UnsignedOf<T>>(static_cast<uint8_t>(src[i])) << (8 * i);
    }
    return std::bit_cast<T>(bits);
}

}  // namespace detail

class ByteWriter {
public:
    ByteWriter(char* data, size_t size) : m_data(data), m_size(size) {}

    template <typename T>
    void put(T value) {
        static_assert(std::is_arithmetic_v<T>);
        reserve(sizeof(T));
        detail::store_le(m_data + m_pos, value);
        m_pos += sizeof(T);
    }

    void put_bytes(const void* bytes, size_t count) {
        reserve(count);
        // memcpy must not be given a null pointer even for zero bytes, so an empty source may be
        // null here.
        if (count != 0) {
            std::memcpy(m_data + m_pos, bytes, count);
        }
        m_pos += count;
    }

    size_t position() const { return m_pos; }

private:
    void reserve(size_t count) const {
        // `m_pos` never exceeds `m_size`, so the subtraction cannot wrap, whereas `m_pos + count`
        // could for a huge `count`.
        if (count > m_size - m_pos) {
            throw BufferOverrun(WRITE_OVERRUN_TEXT);
        }
    }

    char* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

class ByteReader {
public:
    ByteReader(const char* data, size_t size) : m_data(data), m_size(size) {}

    template <typename T>
    T get() {
        static_assert(std::is_arithmetic_v<T>);
        require(sizeof(T));
        T value = detail::load_le<T>(m_data + m_pos);
        m_pos += sizeof(T);
        return value;
    }

    // The next `count` bytes, checked before anything is made of them.
    const char* take(uint64_t count) {
        require(count);
        const char* at = m_data + m_pos;
        // Narrowing is harmless here, since `require` compared the full 64-bit count with the
        // bytes left.
        m_pos += static_cast<size_t>(count);
        return at;
    }

    size_t position() const { return m_pos; }
    size_t remaining() const { return m_size - m_pos; }
    // Unchecked: with nothing remaining it points one past the range and must not be read.
    const char* current() const { return m_data + m_pos; }

private:
    void require(uint64_t count) const {
        if (count > m_size - m_pos) {
            throw BufferOverrun(READ_OVERRUN_TEXT);
        }
    }

    const char* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace brim::bam::io
