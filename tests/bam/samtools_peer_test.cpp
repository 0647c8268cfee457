// Checks against samtools and bgzip as independent peers; skipped when they are not installed.

#include "bam/bai_index_dump.h"
#include "bam/bam_packing.h"
#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace brim::bam;

bool has_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A file that can't be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// read_BGZF_block returns false both at the end of the data and on an error, so the error text
// tells them apart after the loop. The blocks must add up in out, because callers expect the whole
// file's data.
std::vector<char> inflate_all(const std::string& bgzf) {
    std::istringstream in(bgzf);
    std::vector<char> out;
    std::string error;
    while (brim::bgzf::read_BGZF_block(in, out, error)) {
    }
    EXPECT_TRUE(error.empty()) << error;
    return out;
}

// The 28-byte empty block that conventionally ends a BAM file; the library writes none.
const std::string EOF_BLOCK("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0",
                            28);

// The position in this list is the reference number used in BAM records, so the text header, the
// binary header and the record packing must all keep this order.
const std::vector<RefSeq> REFS = {{"chr1", 100000}, {"chr2", 200000}};

std::string sam_header(const char* sort_order) {
    std::string text = std::string("@HD\tVN:1.6\tSO:") + sort_order + "\n";
    for (const auto& ref : REFS) {
        text += "@SQ\tSN:" + ref.name + "\tLN:" + std::to_string(ref.length) + "\n";
    }
    return text;
}

// The uncompressed BAM header: magic, text, reference list.
std::vector<char> bam_header_bytes(const std::string& text) {
    std::string bytes("BAM\1", 4);
    auto i32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>(v >> (8 * i));
        }
    };
    i32(static_cast<uint32_t>(text.size()));
    bytes += text;
    i32(static_cast<uint32_t>(REFS.size()));
    for (const auto& ref : REFS) {
        i32(static_cast<uint32_t>(ref.name.size() + 1));
        bytes += ref.name;
        bytes += '\0';
        i32(static_cast<uint32_t>(ref.length));
    }
    return {bytes.begin(), bytes.end()};
}

// Where the records start in an uncompressed BAM file, with its references.
size_t skip_bam_header(const std::vector<char>& bam, std::vector<RefSeq>& refs) {
    auto i32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            // The cast is needed where char is signed: a byte such as 0xA0 would otherwise widen
            // to a negative number and set all the higher bits.
            v = v << 8 | static_cast<uint8_t>(bam.at(at + i));
        }
        return v;
    };
    EXPECT_EQ(std::string(bam.data(), 4), std::string("BAM\1", 4));
    size_t at = 8 + i32(4);
    const uint32_t n_ref = i32(at);
    at += 4;
    for (uint32_t r = 0; r < n_ref; ++r) {
        const uint32_t l_name = i32(at);
        // An entry is the name length, the name with its closing zero byte, then the sequence
        // length. For chr1 that is 4 + 5 + 4 = 13 bytes, the 8 + l_name added below; the zero is
        // cut from the name.
        refs.push_back({std::string(bam.data() + at + 4, l_name - 1), i32(at + 4 + l_name)});
        at += 8 + l_name;
    }
    return at;
}

// The record has 70000 CIGAR operations, more than the 16-bit count in a BAM record can hold
// (65535), so BAM keeps the real CIGAR in a CG tag. Each 1M1I pair uses two bases, hence the 70000
// bases.
std::string long_cigar_line() {
    std::string cigar;
    for (int i = 0; i < 35000; ++i) {
        cigar += "1M1I";
    }
    return "long\t0\tchr1\t50\t60\t" + cigar + "\t*\t0\t0\t" + std::string(70000, 'C') + "\t*";
}

class SamtoolsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!has_tool("samtools") || !has_tool("bgzip") || !has_tool("gzip")) {
            // Skipping returns here with m_dir still empty, which is how TearDown knows that there
            // is nothing to delete.
            GTEST_SKIP() << "samtools, bgzip or gzip not installed";
        }
        m_dir = fs::path(::testing::TempDir()) /
                ("seq_relay_peer_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        if (!m_dir.empty()) {
            fs::remove_all(m_dir);
        }
    }

    fs::path file(const std::string& name) const { return m_dir / name; }

    // Runs a shell command; its standard output goes to `output` when given.
    void run(const std::string& command, const fs::path& output = {}) const {
        std::string full = command;
        if (!output.empty()) {
            full += " > '" + output.string() + "'";
        }
        full += " 2> '" + file("stderr.txt").string() + "'";
        // A failed ASSERT leaves only this function and the calling test goes on, so its later
        // checks may fail as well. The first failure reported is the one with the command and its
        // stderr.
        ASSERT_EQ(std::system(full.c_str()), 0) << full << "\n" << read_file(file("stderr.txt"));
    }

    fs::path m_dir;
};

TEST_F(SamtoolsPeer, BgzfOutputDecompressesWithBgzipAndGzip) {
    std::mt19937 gen(3);
    std::string data;
    // Random bytes hardly compress, and 120000 of them exceed the 64 KiB a BGZF block can hold, so
    // the output needs several blocks. The regular lines that follow shrink well.
    for (int i = 0; i < 120000; ++i) {
        data += static_cast<char>(gen());
    }
    for (int i = 0; i < 20000; ++i) {
        data += "read_" + std::to_string(i) + "\tACGT\n";
    }
    std::vector<char> packed;
    std::string error;
    ASSERT_TRUE(brim::bgzf::pack_BGZF_blocks(packed, {data.begin(), data.end()}, error));
    write_file(file("data.gz"), std::string(packed.begin(), packed.end()));

    run("bgzip -d -c '" + file("data.gz").string() + "'", file("bgzip.out"));
    EXPECT_TRUE(read_file(file("bgzip.out")) == data);
    // Every BGZF block is a complete gzip member, so plain gzip must be able to read them in a row
    // too.
    run("gzip -d -c '" + file("data.gz").string() + "'", file("gzip.out"));
    EXPECT_TRUE(read_file(file("gzip.out")) == data);
}

TEST_F(SamtoolsPeer, SamtoolsReadsOurRecords) {
    // The lines are already in the form samtools prints, with float values like 0.25 that are
    // exact in binary, so the view output can be compared with them unchanged.
    const std::vector<std::string> lines = {
            "r1\t0\tchr1\t100\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tNM:i:1\tXS:Z:a b",
            "r2\t16\tchr1\t200\t3\t2S3M1D2M\tchr2\t50\t-40\tACGTACG\t#####II\tXA:A:q",
            "r3\t65\tchr2\t1\t0\t4M\t=\t20\t23\tNNRY\t*\tXF:f:1.5\tXB:B:c,-1,2",
            "r4\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tXC:B:S,65535,0\tXD:B:f,0.25,-2",
            "r5\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXE:B:i,-7\tXH:H:1AFF",
            long_cigar_line(),
    };
    std::vector<char> bam;
    std::string error;
    ASSERT_TRUE(brim::bgzf::pack_BGZF_blocks(bam, bam_header_bytes(sam_header("unsorted")), error));
    for (const auto& line : lines) {
        BamRecordIndexFileInfo info;
        uint64_t key = 0;
        ASSERT_TRUE(util::pack_sam_line_to_BGZF_blocks(bam, info, key, line, {REFS}, error))
                << error;
    }
    // samtools warns about a possibly truncated file when the end block is absent, so it is added
    // here.
    write_file(file("ours.bam"), std::string(bam.begin(), bam.end()) + EOF_BLOCK);
    run("samtools view '" + file("ours.bam").string() + "'", file("view.sam"));
    EXPECT_EQ(lines_of(read_file(file("view.sam"))), lines);
}

TEST_F(SamtoolsPeer, RecordsWithoutIntegerTagsAreByteIdentical) {
    // Integer tags are left out because SAM text gives them one type, i, while BAM has several
    // widths and two writers may choose differently. Array tags stay, since their text names the
    // element type.
    const std::vector<std::string> lines = {
            "r1\t0\tchr1\t100\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tXS:Z:a b",
            "r2\t16\tchr1\t200\t3\t2S3M1D2M\tchr2\t50\t-40\tACGTACG\t#####II\tXA:A:q",
            "r3\t65\tchr2\t1\t0\t4M\t=\t20\t23\tNNRY\t*\tXF:f:1.5\tXB:B:c,-1,2",
            "r4\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tXC:B:S,65535,0\tXD:B:I,7",
            "r5\t0\tchr1\t90000\t0\t10M2000N5M\t*\t0\t0\tACGTACGTACGTACG\t*",
            long_cigar_line(),
    };
    std::string sam = sam_header("unsorted");
    std::vector<char> ours;
    std::string error;
    for (const auto& line : lines) {
        sam += line + "\n";
        BamRecord record;
        ASSERT_TRUE(util::parse_sam_line_to_bam_record(line, record, REFS, error)) << error;
        std::vector<char> bytes;
        ASSERT_TRUE(record.serialise(bytes, error)) << error;
        ours.insert(ours.end(), bytes.begin(), bytes.end());
    }
    write_file(file("in.sam"), sam);
    run("samtools view -b -o '" + file("theirs.bam").string() + "' '" + file("in.sam").string() +
        "'");
    const auto theirs = inflate_all(read_file(file("theirs.bam")));
    std::vector<RefSeq> refs;
    // Only the records are compared, as samtools may add a line of its own to the header text.
    const size_t start = skip_bam_header(theirs, refs);
    EXPECT_TRUE(std::vector<char>(theirs.begin() + static_cast<std::ptrdiff_t>(start),
                                  theirs.end()) == ours);
}

TEST_F(SamtoolsPeer, OurReaderGivesTheLinesSamtoolsPrints) {
    const std::vector<std::string> lines = {
            "r1\t0\tchr1\t100\t60\t5M\t*\t0\t0\tACGTA\tIIIII\tNM:i:1\tXN:i:-3\tXL:i:70000",
            "r2\t16\tchr1\t200\t3\t2S3M1D2M\tchr2\t50\t-40\tACGTACG\t#####II\tXU:i:4000000000",
            "r3\t65\tchr2\t1\t0\t4M\t=\t20\t23\tNNRY\t*\tXF:f:1.5\tXB:B:c,-1,2\tXS:i:-300",
            "r4\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\tXC:B:S,65535,0\tXD:B:f,0.25,-2.5",
            "r5\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXE:B:i,-7\tXH:H:1AFF\tXZ:Z:text",
            long_cigar_line() + "\tNM:i:35000",
    };
    std::string sam = sam_header("unsorted");
    for (const auto& line : lines) {
        sam += line + "\n";
    }
    write_file(file("in.sam"), sam);
    run("samtools view -b -o '" + file("theirs.bam").string() + "' '" + file("in.sam").string() +
        "'");
    run("samtools view '" + file("theirs.bam").string() + "'", file("view.sam"));
    auto expected = lines_of(read_file(file("view.sam")));
    for (auto& line : expected) {
        // TLEN is always written as 0.
        size_t start = 0;
        // After eight tabs start is at the ninth column, so the -40 of r2 becomes 0.
        for (int column = 0; column < 8; ++column) {
            start = line.find('\t', start) + 1;
        }
        line.replace(start, line.find('\t', start) - start, "0");
    }

    const auto bam = inflate_all(read_file(file("theirs.bam")));
    std::vector<RefSeq> refs;
    io::IOBuffer in{bam.data(), bam.size(), skip_bam_header(bam, refs)};
    std::vector<std::string> ours;
    BamRecord record;
    std::string error;
    // Each deserialise has to move in.offset past its record, or the loop would not end. One
    // record object serves them all, so anything left over from one line would show in the next.
    while (in.offset < in.size) {
        ASSERT_TRUE(record.deserialise(in, refs, error)) << error;
        ours.push_back(record.sam_line);
    }
    EXPECT_EQ(ours, expected);
}

TEST_F(SamtoolsPeer, IndexDumpMatchesSamtoolsIndex) {
    std::string sam = sam_header("coordinate");
    const std::string seq(100, 'A');
    int n = 0;
    // Mapped reads over several 16 kb windows, placed unmapped mates, then unplaced reads.
    for (const auto& ref : REFS) {
        // Positions rise within each reference and references come in header order, so the text is
        // already sorted by coordinate, as samtools index requires. Each reference gets 86 reads;
        // n runs on across both, which gives 74 mapped and 12 unmapped on chr1, 73 and 13 on chr2.
        for (int pos = 1; pos < 60000; pos += 700) {
            const bool unmapped = (n % 7) == 3;
            sam += "q" + std::to_string(n++) + "\t" + (unmapped ? "4" : "0") + "\t" + ref.name +
                   "\t" + std::to_string(pos) + "\t30\t" + (unmapped ? "*" : "100M") +
                   "\t*\t0\t0\t" + seq + "\t*\n";
        }
    }
    for (int i = 0; i < 5; ++i) {
        sam += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t*\n";
    }
    write_file(file("in.sam"), sam);
    const auto bam_path = file("sorted.bam");
    run("samtools view -b -o '" + bam_path.string() + "' '" + file("in.sam").string() + "'");
    run("samtools index '" + bam_path.string() + "'");
    run("samtools idxstats '" + bam_path.string() + "'", file("idxstats.txt"));

    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    std::string error;
    const bool ok = util::print_index_from_file(bam_path.string() + ".bai", error);
    // The old buffer goes back before the ASSERT: that may leave the test, and std::cout would
    // then write to a destroyed stream.
    std::cout.rdbuf(old);
    ASSERT_TRUE(ok) << error;
    const std::string dump = captured.str();

    std::string expected_counts;
    // Both sides are brought to the same short text, here 74 12, then 73 13, then no_coor 5. In
    // idxstats the row named * holds the reads without a position in its last field.
    for (const auto& line : lines_of(read_file(file("idxstats.txt")))) {
        std::stringstream fields(line);
        std::string name, length, mapped, unmapped;
        fields >> name >> length >> mapped >> unmapped;
        expected_counts += name == "*" ? "no_coor " + unmapped + "\n"
                                       : mapped + " " + unmapped + "\n";
    }
    std::string dumped_counts;
    std::smatch m;
    // Groups 1 and 2 belong to the line of a reference and group 3 to the count of reads without a
    // position, so whether group 3 matched tells the two kinds of line apart.
    const std::regex counts("num mapped (\\d+), unmapped (\\d+)|Got n_no_coor (\\d+)");
    for (const auto& line : lines_of(dump)) {
        if (std::regex_search(line, m, counts)) {
            dumped_counts += m[3].matched ? "no_coor " + m[3].str() + "\n"
                                          : m[1].str() + " " + m[2].str() + "\n";
        }
    }
    EXPECT_EQ(dumped_counts, expected_counts);
    EXPECT_NE(dump.find("n_ref is 2\n"), std::string::npos);
    EXPECT_EQ(dump.find("Error"), std::string::npos);

    // Every chunk start names a block of the BAM file and an offset inside its data.
    const std::regex start("Start is file offset (\\d+) block offset (\\d+)");
    std::ifstream bam(bam_path, std::ios::binary);
    int chunks = 0;
    for (const auto& line : lines_of(dump)) {
        if (!std::regex_search(line, m, start)) {
            continue;
        }
        ++chunks;
        // An earlier read may have left the stream with its fail flag set, and seekg does nothing
        // in that state.
        bam.clear();
        bam.seekg(std::stoll(m[1].str()));
        std::vector<char> block;
        ASSERT_TRUE(brim::bgzf::read_BGZF_block(bam, block, error)) << line << error;
        EXPECT_LT(std::stoul(m[2].str()), block.size()) << line;
    }
    // Without this count the test would pass if a change in the dump's wording made the pattern
    // match nothing.
    EXPECT_GT(chunks, 2);
}

}  // namespace
