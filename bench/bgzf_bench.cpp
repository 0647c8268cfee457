// BGZF blocks against htslib's BGZF writer and reader on the same 4 MiB of SAM text at the
// default level, both through a file held in memory, so that both pay the same I/O (goal: at
// least as fast as htslib both ways).

#include "bam/bgzf_utils.h"
#include "bench/paired_timing.h"

#include <benchmark/benchmark.h>
#include <htslib/bgzf.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// 4 MiB of SAM-like text: read lines with random bases and qualities.
const std::vector<char>& sample_data() {
    static const std::vector<char> data = [] {
        std::mt19937 gen(11);
        std::string text;
        int n = 0;
        while (text.size() < (4u << 20)) {
            text += "read_" + std::to_string(n++) + "\t0\tchr1\t" + std::to_string(gen() % 100000) +
                    "\t60\t150M\t*\t0\t0\t";
            for (int i = 0; i < 150; ++i) {
                text += "ACGT"[gen() % 4];
            }
            text += '\t';
            for (int i = 0; i < 150; ++i) {
                text += static_cast<char>('5' + gen() % 10);
            }
            text += "\tNM:i:" + std::to_string(gen() % 10) + "\n";
        }
        text.resize(4u << 20);
        return std::vector<char>(text.begin(), text.end());
    }();
    return data;
}

// A file that lives in memory and goes with the process; opened by path as any file is.
class MemoryFile {
public:
    MemoryFile() : m_fd(memfd_create("bgzf_bench", 0)) {}
    ~MemoryFile() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool valid() const { return m_fd >= 0; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(m_fd); }
    // A descriptor of its own, read or written from the start, for htslib to close.
    int fresh_descriptor(bool truncate) const {
        if (truncate && ftruncate(m_fd, 0) != 0) {
            return -1;
        }
        lseek(m_fd, 0, SEEK_SET);
        return dup(m_fd);
    }
    size_t size() const { return static_cast<size_t>(lseek(m_fd, 0, SEEK_END)); }

private:
    int m_fd;
};

// Compressed by htslib, read by both readers.
const MemoryFile& compressed_file() {
    static const MemoryFile file;
    static const bool written = [] {
        BGZF* writer = bgzf_dopen(file.fresh_descriptor(true), "w");
        const auto& data = sample_data();
        return writer != nullptr && bgzf_write(writer, data.data(), data.size()) >= 0 && bgzf_close(writer) == 0;
    }();
    if (!written) {
        std::abort();
    }
    return file;
}

// Both write the 4 MiB to a file in memory, each with its default level.
void BM_BgzfWriteAgainstHtslib(benchmark::State& state) {
    const auto& data = sample_data();
    const MemoryFile ours;
    const MemoryFile theirs;
    uint64_t begin = 0, end = 0, written = 0;
    std::string error;
    bool failed = false;
    bench_support::time_against_baseline(
        state,
        [&] {
            std::ofstream out(ours.path(), std::ios::binary | std::ios::trunc);
            written = 0;
            failed |= !brim::bgzf::write_BGZF_blocks(out, data, begin, end, written, error);
        },
        [&] {
            BGZF* writer = bgzf_dopen(theirs.fresh_descriptor(true), "w");
            failed |= writer == nullptr || bgzf_write(writer, data.data(), data.size()) < 0 ||
                      bgzf_close(writer) != 0;
        });
    if (failed) {
        state.SkipWithError("a writer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["size_ratio"] = static_cast<double>(written) / static_cast<double>(theirs.size());
}
BENCHMARK(BM_BgzfWriteAgainstHtslib)->Unit(benchmark::kMillisecond);

// Both read the same file, written by htslib, block by block to the end.
void BM_BgzfReadAgainstHtslib(benchmark::State& state) {
    const MemoryFile& file = compressed_file();
    const size_t size = sample_data().size();
    std::vector<char> ours;
    ours.reserve(size);
    std::vector<char> theirs(size + 1);
    std::string error;
    bool failed = false;
    bench_support::time_against_baseline(
        state,
        [&] {
            std::ifstream in(file.path(), std::ios::binary);
            ours.clear();
            while (brim::bgzf::read_BGZF_block(in, ours, error)) {
            }
            failed |= ours.size() != size;
        },
        [&] {
            BGZF* reader = bgzf_dopen(file.fresh_descriptor(false), "r");
            size_t total = 0;
            ssize_t got = 0;
            while (reader != nullptr && (got = bgzf_read(reader, theirs.data() + total, theirs.size() - total)) > 0) {
                total += static_cast<size_t>(got);
            }
            failed |= reader == nullptr || got < 0 || bgzf_close(reader) != 0 || total != size;
        });
    if (failed) {
        state.SkipWithError("a reader failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BgzfReadAgainstHtslib)->Unit(benchmark::kMillisecond);

// Packing into memory, as the BAM packing does: no stream at all.
void BM_PackBGZF(benchmark::State& state) {
    const auto& data = sample_data();
    std::vector<char> out;
    std::string error;
    for (auto _ : state) {
        out.clear();
        if (!brim::bgzf::pack_BGZF_blocks(out, data, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(data.size());
}
BENCHMARK(BM_PackBGZF)->Unit(benchmark::kMillisecond);

}  // namespace
