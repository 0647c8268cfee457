// BGZF packing against a bare zlib raw-deflate loop over the same 64 KiB chunks at the same
// level; the packer should keep at least 0.95 of the loop's throughput.

#include "bam/bgzf_utils.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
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

void BM_BareRawDeflate(benchmark::State& state) {
    const auto& data = sample_data();
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&stream, 65536));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t at = 0; at < data.size(); at += 65536) {
            deflateReset(&stream);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
            stream.avail_in = static_cast<uInt>(std::min<size_t>(65536, data.size() - at));
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, Z_FINISH);
            total += stream.total_out;
        }
        benchmark::DoNotOptimize(total);
    }
    deflateEnd(&stream);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(total) / static_cast<double>(data.size());
}
BENCHMARK(BM_BareRawDeflate)->Unit(benchmark::kMillisecond);

}  // namespace
