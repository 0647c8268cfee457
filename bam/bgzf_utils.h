#pragma once
// BGZF blocks: independent raw-deflate gzip members of at most 65536 data bytes, each carrying
// its own size, as BAM files are stored. Free functions, callable from any thread for distinct
// buffers and streams; each thread keeps one compressor and one inflate state of its own, made
// on first use and reused from block to block. Callers own every buffer and stream they pass.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace brim::bgzf {

// The first 16 bytes of every block: gzip magic, deflate, FEXTRA, MTIME 0, XFL 0, OS 255,
// XLEN 6 and the "BC" subfield header with SLEN 2.
inline constexpr std::array<unsigned char, 16> HEADER_BYTES{
        0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
        0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

// Appends the blocks of `data` to `out`. On failure `out` is left as it was.
[[nodiscard]] bool pack_BGZF_blocks(std::vector<char>& out,
                                    const std::vector<char>& data,
                                    std::string& error);

// Writes the blocks of `data` to `os`; reports the virtual offsets at which they start and end
// and advances `file_offset` by the bytes written.
[[nodiscard]] bool write_BGZF_blocks(std::ostream& os,
                                     const std::vector<char>& data,
                                     uint64_t& voffset_begin,
                                     uint64_t& voffset_end,
                                     uint64_t& file_offset,
                                     std::string& error);

// Writes already packed blocks unchanged, with their virtual offsets.
[[nodiscard]] bool write_packed_BGZF_blocks(std::ostream& os,
                                            const std::vector<char>& packed,
                                            uint64_t& voffset_begin,
                                            uint64_t& voffset_end,
                                            uint64_t& file_offset,
                                            std::string& error);

// Reads and checks one block and appends its data to `out`. A clean end of input returns
// false with `error` untouched; every other failure sets `error`.
[[nodiscard]] bool read_BGZF_block(std::istream& in, std::vector<char>& out, std::string& error);

}  // namespace brim::bgzf
