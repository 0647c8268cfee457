/*
 * Tests packing data into BGZF blocks, writing them with virtual offsets and reading them back. A
 * block records its own compressed size, so walk_blocks can step through a packed buffer without
 * the library's reader. Packing and reading both append to the caller's vector. Reading returns
 * false at the end of the stream as well as on failure; the error text tells the two apart,
 * because a clean end leaves it alone.
 */
#include "bam/bgzf_utils.h"
#include "bam_test_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>

namespace {

using namespace brim::bgzf;
using bam_test::le_u16;
using bam_test::le_u32;


// A fixed seed gives the same bytes in each run, since the C++ standard lays down the output of
// std::mt19937. Deflate cannot usefully shrink such data, which the splitting test relies on.
std::vector<char> random_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::vector<char> v(n);
    for (auto& c : v) {
        c = static_cast<char>(gen());
    }
    return v;
}

// bsize is the length of the whole block minus one, so that 65536 fits into 16 bits; isize is the
// length of the data before compression.
struct Block {
    size_t offset;
    uint16_t bsize;
    uint32_t isize;
};

// Walks the blocks of a packed buffer by their BSIZE fields.
std::vector<Block> walk_blocks(const std::vector<char>& packed) {
    std::vector<Block> blocks;
    size_t at = 0;
    while (at < packed.size()) {
        // BSIZE sits at byte 16 of a block and ISIZE fills its last four bytes. A wrong BSIZE
        // would lead the walk astray, which is why the loop must end exactly at the end of the
        // buffer.
        const uint16_t bsize = le_u16(packed, at + 16);
        blocks.push_back({at, bsize, le_u32(packed, at + bsize + 1 - 4)});
        at += bsize + 1u;
    }
    EXPECT_EQ(at, packed.size());
    return blocks;
}

TEST(BgzfPack, EmptyDataGivesNoBlock) {
    std::vector<char> out{'x'};
    std::string error;
    EXPECT_TRUE(pack_BGZF_blocks(out, {}, error));
    EXPECT_EQ(out, std::vector<char>{'x'});
}

TEST(BgzfPack, BlockLayoutAndSplitting) {
    std::string error;
    std::vector<char> zeros(100000, 0);
    std::vector<char> out;
    ASSERT_TRUE(pack_BGZF_blocks(out, zeros, error));
    auto blocks = walk_blocks(out);
    ASSERT_EQ(blocks.size(), 2u);
    // A block takes at most 65536 bytes of input, so 100000 splits into 65536 + 34464.
    EXPECT_EQ(blocks[0].isize, 65536u);
    EXPECT_EQ(blocks[1].isize, 34464u);
    for (const auto& b : blocks) {
        EXPECT_EQ(std::memcmp(out.data() + b.offset, HEADER_BYTES.data(), 16), 0);
        // CRC-32 of the block's own data, as RFC 1952 defines it.
        std::vector<char> chunk(b.isize, 0);
        EXPECT_EQ(le_u32(out, b.offset + b.bsize + 1 - 8),
                  crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), b.isize));
    }

    // Incompressible data is halved until it fits a block.
    auto noise = random_bytes(65536);
    out.clear();
    ASSERT_TRUE(pack_BGZF_blocks(out, noise, error));
    blocks = walk_blocks(out);
    // In one piece, 65536 random bytes with header and trailer would exceed the largest block, so
    // two halves of 32768 are packed instead.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].isize, 32768u);
    EXPECT_EQ(blocks[1].isize, 32768u);
    for (const auto& b : blocks) {
        EXPECT_LE(b.bsize + 1u, 65536u);
    }
}

TEST(BgzfRoundTrip, MixedDataReadsBackAndEndsCleanly) {
    // The random bytes force blocks to be split while the 200000 equal ones shrink to little, so
    // both paths occur in one stream.
    std::vector<char> data = random_bytes(150000);
    data.insert(data.end(), 200000, 'A');
    std::vector<char> packed;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(packed, data, error));

    std::istringstream in(std::string(packed.begin(), packed.end()));
    std::vector<char> out;
    error = "untouched";
    while (read_BGZF_block(in, out, error)) {
    }
    EXPECT_EQ(error, "untouched");  // a clean end leaves the text alone
    EXPECT_EQ(out, data);
}

TEST(BgzfWrite, VirtualOffsetsAndFileOffset) {
    std::ostringstream os;
    uint64_t begin = 0, end = 0, file_offset = 1000;
    std::string error;
    std::vector<char> data(10, 'z');
    ASSERT_TRUE(write_BGZF_blocks(os, data, begin, end, file_offset, error));
    const auto written = os.str().size();
    // A virtual offset holds the block's file offset above 16 bits for the position inside the
    // block. Both ends lie on block borders, so the low bits are zero: 1000 becomes 65536000.
    EXPECT_EQ(begin, 1000ull << 16);
    EXPECT_EQ(file_offset, 1000 + written);
    EXPECT_EQ(end, file_offset << 16);

    std::vector<char> packed;
    ASSERT_TRUE(pack_BGZF_blocks(packed, data, error));
    EXPECT_EQ(os.str(), std::string(packed.begin(), packed.end()));

    // Empty data: both offsets at the current file offset.
    ASSERT_TRUE(write_BGZF_blocks(os, {}, begin, end, file_offset, error));
    EXPECT_EQ(begin, file_offset << 16);
    EXPECT_EQ(end, file_offset << 16);

    std::ostringstream os2;
    uint64_t offset2 = 7;
    ASSERT_TRUE(write_packed_BGZF_blocks(os2, packed, begin, end, offset2, error));
    EXPECT_EQ(begin, 7ull << 16);
    EXPECT_EQ(offset2, 7 + packed.size());
    EXPECT_EQ(end, offset2 << 16);
    EXPECT_EQ(os2.str(), std::string(packed.begin(), packed.end()));
}

TEST(BgzfWrite, FailedStreamIsReported) {
    const std::string WRITE_FAILED = "Failed to write BGZF blocks to the output stream";
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    uint64_t begin = 0, end = 0, file_offset = 0;
    std::string error;
    EXPECT_FALSE(write_BGZF_blocks(broken, std::vector<char>(10, 'a'), begin, end, file_offset,
                                   error));
    EXPECT_EQ(error, WRITE_FAILED);
    // The offset must not move when the write fails; otherwise later virtual offsets would point
    // past the data really written.
    EXPECT_EQ(file_offset, 0u);

    error.clear();
    EXPECT_FALSE(write_packed_BGZF_blocks(broken, std::vector<char>(30, 'a'), begin, end,
                                          file_offset, error));
    EXPECT_EQ(error, WRITE_FAILED);
    EXPECT_EQ(file_offset, 0u);
}

// One packed block of "hello" to corrupt.
std::vector<char> hello_block() {
    std::vector<char> packed;
    std::string error;
    EXPECT_TRUE(pack_BGZF_blocks(packed, {'h', 'e', 'l', 'l', 'o'}, error));
    return packed;
}

TEST(BgzfRead, RejectsDamagedBlocks) {
    const auto good = hello_block();
    const size_t n = good.size();
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> damage;
        std::string expected;  // the whole text, or its start when it ends with "..."
    };
    // hello gives ISIZE 5, so 6 and 4 are wrong by one, and a 2 in its third byte makes 131077,
    // more than a block may hold. A header of 18 bytes and a trailer of 8 mean that BSIZE is at
    // least 25. The trailer is the CRC followed by ISIZE, hence n - 8 and n - 4.
    const std::vector<Case> cases = {
            {"magic", [](auto& b) { b[1] = 0x8c; }, "Encountered malformed BGZF header in file"},
            {"no FEXTRA", [](auto& b) { b[3] = 0; }, "Encountered malformed BGZF header in file"},
            {"xlen", [](auto& b) { b[10] = 8; },
             "Encountered unknown sub fields in BGZF header in file"},
            {"subfield id", [](auto& b) { b[13] = 'D'; },
             "Encountered malformed BGZF subfield in file"},
            {"slen", [](auto& b) { b[14] = 3; }, "Encountered malformed BGZF subfield in file"},
            {"bsize below 25",
             [](auto& b) {
                 b[16] = 20;
                 b[17] = 0;
             },
             "Encountered over-sized BGZF block in file"},
            {"crc", [n](auto& b) { b[n - 8] ^= 1; }, "CRC mismatch after decompressing BGZF block!"},
            {"isize too large", [n](auto& b) { b[n - 4] = 6; },
             "BGZF block did not unzip correctly in file: ..."},
            {"isize too small", [n](auto& b) { b[n - 4] = 4; },
             "BGZF block did not unzip correctly in file: ..."},
            {"isize above a block", [n](auto& b) { b[n - 2] = 2; },
             "BGZF block did not unzip correctly in file: Arguments to decompress_data "
             "incorrect"},
            {"corrupt deflate data", [](auto& b) { b[18] = 0x07; },
             "BGZF block did not unzip correctly in file: ..."},
            {"truncated header", [](auto& b) { b.resize(10); },
             "Encountered truncated BGZF header in file"},
            {"truncated body", [n](auto& b) { b.resize(n - 3); },
             "Encountered truncated BGZF block in file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = good;
        c.damage(block);
        std::istringstream in(std::string(block.begin(), block.end()));
        // The CRC can be checked only after decompression, yet even then the caller's vector must
        // be as it was before.
        std::vector<char> out{'k'};
        std::string error;
        EXPECT_FALSE(read_BGZF_block(in, out, error));
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(error.starts_with(c.expected.substr(0, c.expected.size() - 3))) << error;
            // Some detail must follow the fixed start of the message.
            EXPECT_GT(error.size(), c.expected.size() - 3);
        } else {
            EXPECT_EQ(error, c.expected);
        }
        EXPECT_EQ(out, std::vector<char>{'k'});  // nothing appended on failure
    }
}

TEST(BgzfRead, EmptyEndOfFileBlockIsValid) {
    const unsigned char eof[28] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                   2, 0, 0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::istringstream in(std::string(reinterpret_cast<const char*>(eof), sizeof eof));
    std::vector<char> out;
    std::string error;
    // True means that a block was read, not that it held data. A reading loop must therefore go by
    // the return value and not stop when no bytes were added.
    EXPECT_TRUE(read_BGZF_block(in, out, error));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(read_BGZF_block(in, out, error));
    EXPECT_TRUE(error.empty());
}

}  // namespace
