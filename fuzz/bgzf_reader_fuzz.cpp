// BGZF blocks from an untrusted file: each block is read or refused with a text; the reader
// accepts exactly the blocks that zlib alone inflates to their size and checksum, and gives the
// same bytes; what is read packs and reads back to the same bytes.

#include "bam/bgzf_utils.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint32_t load_le(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

// The blocks read as the reader reads them, inflated by zlib alone. Sets `failed` when a block
// is refused; stays clear at a clean end of input.
std::vector<char> inflate_with_zlib(const uint8_t* data, size_t size, bool& failed) {
    std::vector<char> out;
    failed = false;
    size_t at = 0;
    while (at < size) {
        const uint8_t* block = data + at;
        if (size - at < 18 || std::memcmp(block, "\x1f\x8b\x08\x04", 4) != 0 || load_le(block + 10, 2) != 6 ||
            block[12] != 'B' || block[13] != 'C' || load_le(block + 14, 2) != 2) {
            failed = true;
            return out;
        }
        const uint32_t compressed = load_le(block + 16, 2) - 25u;
        if (compressed > 65536 || size - at - 18 < compressed + 8u) {
            failed = true;
            return out;
        }
        const uint32_t crc = load_le(block + 18 + compressed, 4);
        const uint32_t isize = load_le(block + 22 + compressed, 4);
        if (isize > 65536) {
            failed = true;
            return out;
        }
        std::vector<char> inflated(isize);
        char none = 0;
        z_stream stream{};
        if (inflateInit2(&stream, -15) != Z_OK) {
            std::abort();
        }
        stream.next_in = const_cast<Bytef*>(block + 18);
        stream.avail_in = compressed;
        stream.next_out = reinterpret_cast<Bytef*>(isize == 0 ? &none : inflated.data());
        stream.avail_out = isize;
        const int result = inflate(&stream, Z_FINISH);
        const bool whole = (isize == 0 || result == Z_STREAM_END) && stream.avail_out == 0;
        inflateEnd(&stream);
        if (!whole || crc32(0, reinterpret_cast<const Bytef*>(inflated.data()), isize) != crc) {
            failed = true;
            return out;
        }
        out.insert(out.end(), inflated.begin(), inflated.end());
        at += 26u + compressed;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<char> out;
    std::string error;
    while (brim::bgzf::read_BGZF_block(in, out, error)) {
    }
    bool zlib_failed = false;
    if (inflate_with_zlib(data, size, zlib_failed) != out || zlib_failed == error.empty()) {
        std::abort();
    }
    if (out.size() <= 4096) {
        std::vector<char> packed;
        if (!brim::bgzf::pack_BGZF_blocks(packed, out, error)) {
            std::abort();
        }
        std::istringstream again(std::string(packed.begin(), packed.end()));
        std::vector<char> back;
        while (brim::bgzf::read_BGZF_block(again, back, error)) {
        }
        if (back != out) {
            std::abort();
        }
    }
    return 0;
}
