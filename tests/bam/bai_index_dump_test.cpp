/*
 * Checks the text dump of BAM index files by writing small index images to disk and comparing what
 * is printed and which error is reported. Bytes chains the fields of an image together, and
 * IndexDump::dump() writes the image to a file, runs the dump with standard output redirected, and
 * returns the result, the printed text and the error. The tests go from an index without
 * references, through one complete reference, to images that are damaged or cut short.
 */
#include "bam/bai_index_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {

using brim::bam::util::print_index_from_file;

// Builds a little-endian index file image.
class Bytes {
public:
    Bytes& raw(const std::string& s) {
        data += s;
        return *this;
    }
    Bytes& i32(int32_t v) { return put(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4); }
    Bytes& u64(uint64_t v) { return put(v, 8); }
    std::string data;

private:
    // Appends the lowest n bytes of v, lowest first: 4681 is 0x1249, so i32 adds the bytes 49 12
    // 00 00.
    Bytes& put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            data += static_cast<char>(v >> (8 * i));
        }
        return *this;
    }
};

// The last character is the byte with value 1, not the digit.
const std::string MAGIC("BAI\1", 4);

class IndexDump : public ::testing::Test {
protected:
    struct Result {
        bool ok;
        std::string printed;
        std::string error;
    };

    // Output printed before a failure is kept in the result, so tests can check how far the dump
    // got.
    Result dump(const std::string& content) {
        {
            // The inner scope closes the stream, so that all bytes are in the file before it is
            // read back.
            std::ofstream f(m_path, std::ios::binary);
            f << content;
        }
        std::ostringstream captured;
        auto* old = std::cout.rdbuf(captured.rdbuf());
        Result r{};
        r.ok = print_index_from_file(m_path, r.error);
        // The old buffer has to be back before captured goes out of scope, or standard output
        // would be left pointing at a destroyed buffer.
        std::cout.rdbuf(old);
        r.printed = captured.str();
        return r;
    }

    void TearDown() override { std::filesystem::remove(m_path); }

    // Process id and test name keep tests that run at the same time from writing to each other's
    // file.
    std::string m_path = ::testing::TempDir() + "bai_dump_" + std::to_string(::getpid()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                         ".bai";
};

// The trailing count n_no_coor is optional: without it the dump still succeeds. A byte left over
// after it is reported in the printed text, yet the result stays true.
TEST_F(IndexDump, EmptyIndexAndItsTail) {
    auto r = dump(Bytes().raw(MAGIC).i32(0).data);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.printed, "n_ref is 0\n");

    r = dump(Bytes().raw(MAGIC).i32(0).u64(5).data);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.printed, "n_ref is 0\nGot n_no_coor 5\n");

    r = dump(Bytes().raw(MAGIC).i32(0).u64(5).raw("x").data);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.printed,
              "n_ref is 0\nGot n_no_coor 5\nError: more bytes available in the index file!\n");
}

// Offsets hold the file offset above the lowest 16 bits and the block offset within them, so (1000
// << 16) + 25 prints as 1000 and 25. Bin 37450 carries two pairs that are no real chunks: a begin
// and end offset, then the mapped and unmapped counts 12 and 3. The total therefore stays at 1.
// Each linear interval spans 16384 positions, so the third starts at 2 * 16384 = 32768.
TEST_F(IndexDump, OneReferenceInFull) {
    const auto content = Bytes()
                                 .raw(MAGIC)
                                 .i32(1)
                                 .i32(2)  // bins
                                 .i32(4681)
                                 .i32(1)
                                 .u64((1000ull << 16) + 25)
                                 .u64((1200ull << 16) + 7)
                                 .i32(37450)
                                 .i32(2)
                                 .u64(1000ull << 16)
                                 .u64((1300ull << 16) + 1)
                                 .u64(12)
                                 .u64(3)
                                 .i32(3)  // intervals
                                 .u64(1000ull << 16)
                                 .u64(0)
                                 .u64((1100ull << 16) + 2)
                                 .data;
    const auto r = dump(content);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.printed,
              "n_ref is 1\n"
              "\n"
              "Ref 0 has 2 bins\n"
              "Ref 0 bin 4681 has 1 chunks\n"
              "Start is file offset 1000 block offset 25\n"
              "End is file offset 1200 block offset 7\n"
              "Ref 0 bin 37450 has 2 chunks\n"
              "Magic bin says placed unmapped begin 1000,0 end 1300,1, num mapped 12, unmapped 3\n"
              "Ref 0 has 1 total real chunks\n"
              "Ref 0 has 3 linear intervals\n"
              "Linear file offset 1000 block offset 0 (0 - 16383)\n"
              "Linear file offset 0 block offset 0 (16384 - 32767)\n"
              "Linear file offset 1100 block offset 2 (32768 - 49151)\n");
}

TEST_F(IndexDump, Failures) {
    auto r = dump(Bytes().raw(std::string("BAM\1", 4)).i32(0).data);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Encountered malformed BAI header in file " + m_path);
    EXPECT_EQ(r.printed, "");

    // Bin 37450 must have exactly two chunks. The check comes after its header line is printed, so
    // that line is still in the output.
    r = dump(Bytes().raw(MAGIC).i32(1).i32(1).i32(37450).i32(3).data);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Encountered malformed magic bin in index file " + m_path);
    EXPECT_EQ(r.printed, "n_ref is 1\n\nRef 0 has 1 bins\nRef 0 bin 37450 has 3 chunks\n");

    // Every read is checked: a file cut anywhere inside the reference data fails.
    const auto full = Bytes()
                              .raw(MAGIC)
                              .i32(1)
                              .i32(1)
                              .i32(4681)
                              .i32(1)
                              .u64(1)
                              .u64(2)
                              .i32(1)
                              .u64(3)
                              .data;
    const std::string truncated = "Unexpected end of index file " + m_path;
    // Starts at 4, where the magic is complete, because a damaged magic gives a different error.
    for (size_t cut = 4; cut < full.size(); ++cut) {
        r = dump(full.substr(0, cut));
        EXPECT_FALSE(r.ok) << cut;
        EXPECT_EQ(r.error, truncated) << cut;
    }
    EXPECT_TRUE(dump(full).ok);
    // Three bytes are too few for the eight of n_no_coor. No bytes at all would be fine, but a
    // part of the number is an error.
    r = dump(full + "abc");  // a cut n_no_coor
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, truncated);

    // Counts far beyond the file end the dump at the first missing read.
    r = dump(Bytes().raw(MAGIC).i32(0x7fffffff).i32(0x7fffffff).data);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, truncated);

    std::string error;
    EXPECT_FALSE(print_index_from_file(m_path + ".missing", error));
    EXPECT_EQ(error, "Cannot open index file " + m_path + ".missing");
}

}  // namespace
