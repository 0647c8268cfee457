#include "bam/bgzf_utils.h"

#include "bam/byte_cursor.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>

namespace brim::bgzf {
namespace {

constexpr size_t MAX_BLOCK_DATA = 65536;
constexpr size_t MAX_COMPRESSED = 65510;  // keeps a block, with its 26 framing bytes, in 64 KiB
constexpr size_t HEADER_SIZE = 18;        // the 16 fixed bytes plus BSIZE
constexpr size_t FOOTER_SIZE = 8;         // CRC32 and ISIZE
// Blocks are compressed whole, in one call: libdeflate does that faster than a zlib stream, at
// its own default level. ISA-L inflates them, faster again than libdeflate.
constexpr int COMPRESSION_LEVEL = 6;
// Room past a block's data in the buffer it is inflated into, so that the inflater keeps its
// fast loop up to the last byte.
constexpr size_t DECOMPRESS_SLACK = 512;

// One compressor per thread: allocating one costs more than compressing a small block.
class Compressor {
public:
    Compressor() : m_compressor(libdeflate_alloc_compressor(COMPRESSION_LEVEL)) {}
    ~Compressor() { libdeflate_free_compressor(m_compressor); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    libdeflate_compressor* get() const { return m_compressor; }

private:
    libdeflate_compressor* m_compressor;
};

// Raw deflate of `length` (at most 65536) bytes into `dest`, which has room for MAX_COMPRESSED
// bytes. Returns the compressed length, 0 when it does not fit, -1 with `error` set on failure.
long compress_data(const char* data, size_t length, char* dest, std::string& error) {
    if (length > MAX_BLOCK_DATA || data == nullptr) {
        error = "Arguments to compress_data incorrect";
        return -1;
    }
    thread_local Compressor compressor;
    if (compressor.get() == nullptr) {
        error = "Could not initialize stream deflate";
        return -1;
    }
    return static_cast<long>(libdeflate_deflate_compress(compressor.get(), data, length, dest, MAX_COMPRESSED));
}

// Appends one block holding the next chunk of the `remaining` bytes at `data`. A chunk that
// does not compress below the block limit is halved until it does. Returns the number of
// input bytes taken, 0 on failure (with `out` cut back to where it was).
size_t append_block(std::vector<char>& out, const char* data, size_t remaining,
                    std::string& error) {
    const size_t base = out.size();
    out.resize(base + HEADER_SIZE + MAX_COMPRESSED + FOOTER_SIZE);
    char* block = out.data() + base;
    size_t chunk = std::min(remaining, MAX_BLOCK_DATA);
    long compressed = 0;
    for (;;) {
        compressed = compress_data(data, chunk, block + HEADER_SIZE, error);
        if (compressed < 0) {
            out.resize(base);
            return 0;
        }
        if (compressed > 0) {
            break;
        }
        chunk /= 2;
    }
    const auto n = static_cast<size_t>(compressed);
    std::memcpy(block, HEADER_BYTES.data(), HEADER_BYTES.size());
    brim::bam::io::detail::store_le(block + 16, static_cast<uint16_t>(n + 25));
    const uint32_t crc = libdeflate_crc32(0, data, chunk);
    brim::bam::io::detail::store_le(block + HEADER_SIZE + n, crc);
    brim::bam::io::detail::store_le(block + HEADER_SIZE + n + 4, static_cast<uint32_t>(chunk));
    out.resize(base + HEADER_SIZE + n + FOOTER_SIZE);
    return chunk;
}

const char* const WRITE_FAILED_TEXT = "Failed to write BGZF blocks to the output stream";

// One inflate state per thread, made on first use: it is large (tens of kilobytes) and only
// readers need it.
inflate_state& inflater() {
    thread_local const std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
    return *state;
}

// The zlib inflate that decides what a block that ISA-L refuses gives: the reader's error texts
// carry zlib's codes. Inflates into `dest` of exactly `isize` bytes; false with `error`
// set when the data does not give exactly `isize` bytes.
bool inflate_with_zlib(const char* cdata, size_t clen, char* dest, uint32_t isize, std::string& error) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) {
        error = "Could not initialize stream inflate";
        return false;
    }
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(cdata));
    s.avail_in = static_cast<uInt>(clen);
    s.next_out = reinterpret_cast<Bytef*>(dest);
    s.avail_out = isize;
    const int rc = inflate(&s, Z_FINISH);
    bool ok = true;
    if (rc != Z_STREAM_END) {
        error = "Inflate failed with error code " + std::to_string(rc);
        ok = false;
    }
    if (s.avail_out != 0) {
        error = "Inflate did not produce expected amount of data";
        ok = false;
    }
    inflateEnd(&s);
    return ok;
}

// Inflates `cdata` into `dest`, which has room for `isize` bytes and DECOMPRESS_SLACK more.
// Returns false with `error` set when the data does not give exactly `isize` bytes.
bool decompress_data(const char* cdata, size_t clen, char* dest, uint32_t isize,
                     std::string& error) {
    if (isize > MAX_BLOCK_DATA) {
        error = "Arguments to decompress_data incorrect";
        return false;
    }
    if (isize == 0) {
        return true;  // no data is asked for, whatever the compressed bytes hold
    }
    inflate_state& state = inflater();
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;  // raw deflate; the block's CRC is checked by the caller
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(cdata));
    state.avail_in = static_cast<uint32_t>(clen);
    state.next_out = reinterpret_cast<uint8_t*>(dest);
    state.avail_out = isize + static_cast<uint32_t>(DECOMPRESS_SLACK);
    if (isal_inflate_stateless(&state) == ISAL_DECOMP_OK && state.total_out == isize) {
        return true;
    }
    return inflate_with_zlib(cdata, clen, dest, isize, error);
}

}  // namespace

bool pack_BGZF_blocks(std::vector<char>& out, const std::vector<char>& data, std::string& error) {
    const size_t original = out.size();
    size_t remaining = data.size();
    while (remaining != 0) {
        const size_t taken =
                append_block(out, data.data() + (data.size() - remaining), remaining, error);
        if (taken == 0) {
            out.resize(original);
            return false;
        }
        remaining -= taken;
    }
    return true;
}

bool write_BGZF_blocks(std::ostream& os,
                       const std::vector<char>& data,
                       uint64_t& voffset_begin,
                       uint64_t& voffset_end,
                       uint64_t& file_offset,
                       std::string& error) {
    voffset_begin = file_offset << 16;
    // One block at a time through a scratch buffer that never grows past one block.
    thread_local std::vector<char> block;
    bool ok = true;
    size_t remaining = data.size();
    while (remaining != 0) {
        block.clear();
        const size_t taken =
                append_block(block, data.data() + (data.size() - remaining), remaining, error);
        if (taken == 0) {
            ok = false;
            break;
        }
        os.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!os) {
            error = WRITE_FAILED_TEXT;
            ok = false;
            break;
        }
        file_offset += block.size();
        remaining -= taken;
    }
    voffset_end = file_offset << 16;
    return ok;
}

bool write_packed_BGZF_blocks(std::ostream& os,
                              const std::vector<char>& packed,
                              uint64_t& voffset_begin,
                              uint64_t& voffset_end,
                              uint64_t& file_offset,
                              std::string& error) {
    voffset_begin = file_offset << 16;
    os.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    if (!os) {
        error = WRITE_FAILED_TEXT;
        voffset_end = voffset_begin;
        return false;
    }
    file_offset += packed.size();
    voffset_end = file_offset << 16;
    return true;
}

bool read_BGZF_block(std::istream& in, std::vector<char>& out, std::string& error) {
    using brim::bam::io::detail::load_le;
    unsigned char header[HEADER_SIZE];
    in.read(reinterpret_cast<char*>(header), HEADER_SIZE);
    if (!in) {
        if (in.gcount() == 0) {
            return false;  // clean end of input
        }
        error = "Encountered truncated BGZF header in file";
        return false;
    }
    if (std::memcmp(header, HEADER_BYTES.data(), 4) != 0) {
        error = "Encountered malformed BGZF header in file";
        return false;
    }
    const auto* h = reinterpret_cast<const char*>(header);
    if (load_le<uint16_t>(h + 10) != 6) {
        error = "Encountered unknown sub fields in BGZF header in file";
        return false;
    }
    if (header[12] != 'B' || header[13] != 'C' || load_le<uint16_t>(h + 14) != 2) {
        error = "Encountered malformed BGZF subfield in file";
        return false;
    }
    const uint32_t clen = static_cast<uint32_t>(load_le<uint16_t>(h + 16)) - 25u;
    if (clen > MAX_BLOCK_DATA) {
        error = "Encountered over-sized BGZF block in file";
        return false;
    }

    thread_local std::vector<char> body(MAX_BLOCK_DATA + FOOTER_SIZE);
    in.read(body.data(), static_cast<std::streamsize>(clen + FOOTER_SIZE));
    if (!in) {
        error = "Encountered truncated BGZF block in file";
        return false;
    }
    const uint32_t crc = load_le<uint32_t>(body.data() + clen);
    const uint32_t isize = load_le<uint32_t>(body.data() + clen + 4);

    const size_t base = out.size();
    std::string inflate_error;
    bool ok = false;
    if (isize <= MAX_BLOCK_DATA) {
        out.resize(base + isize + DECOMPRESS_SLACK);
        ok = decompress_data(body.data(), clen, out.data() + base, isize, inflate_error);
        out.resize(base + isize);
    } else {
        ok = decompress_data(body.data(), clen, nullptr, isize, inflate_error);
    }
    if (!ok) {
        out.resize(base);
        error = "BGZF block did not unzip correctly in file: " + inflate_error;
        return false;
    }
    const uint32_t actual = libdeflate_crc32(0, out.data() + base, isize);
    if (actual != crc) {
        out.resize(base);
        error = "CRC mismatch after decompressing BGZF block!";
        return false;
    }
    if (!in.good()) {
        error = "BAM file reported an error";
        return false;
    }
    return true;
}

}  // namespace brim::bgzf
