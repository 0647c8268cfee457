// Building the raw-block message of one 256,000-sample block against a plain memcpy of the same
// samples: the block writer copies the samples once into a builder sized for the whole message.

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/read_block_messages.h"
#include "test_server/test_reads.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

constexpr size_t BLOCK_SAMPLES = 256000;

// A read with the metadata of a real one: uuid read id, start time and duplex pairing keys.
interfaces::ReadHolder make_read(size_t samples) {
    auto read = test_server::make_raw_read(1, samples);
    read.metadata.insert("read_id", std::string("0b9e4a8c-6f3d-4c2e-9a41-7d5e2f1c3b6a"));
    read.metadata.insert("strand_id", std::string("0b9e4a8c-6f3d-4c2e-9a41-7d5e2f1c3b6a"));
    read.metadata.insert<uint64_t>("start_time", 123456789);
    read.metadata.insert<int32_t>("channel", 17);
    read.metadata.insert<uint32_t>("mux", 2);
    read.metadata.insert("run_id", std::string("bench-run-0001"));
    return read;
}

void BM_RawBlockMessage(benchmark::State& state) {
    const auto read = make_read(BLOCK_SAMPLES);
    size_t message_bytes = 0;
    for (auto _ : state) {
        auto messages = ipc_tools::create_raw_block_messages(read, BLOCK_SAMPLES, "client-1");
        benchmark::DoNotOptimize(messages.data());
        zmq::message_t frame;
        messages.front().transfer_to_zmq(frame);
        message_bytes = frame.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK_SAMPLES * sizeof(int16_t)));
    // A message that fits the room reserved for it never grew its builder.
    const size_t reserved = ipc_tools::read_block_data_size(read, BLOCK_SAMPLES);
    if (message_bytes > reserved) {
        state.SkipWithError("the builder grew");
    }
    state.counters["message_bytes"] = static_cast<double>(message_bytes);
    state.counters["reserved_bytes"] = static_cast<double>(reserved);
}
BENCHMARK(BM_RawBlockMessage);

void BM_MemcpySamples(benchmark::State& state) {
    std::vector<int16_t> source(BLOCK_SAMPLES);
    std::iota(source.begin(), source.end(), int16_t{0});
    // The destination starts 64 bytes into its buffer: with both buffers at the same offset within
    // a page, the copy hits a slow path of the CPU that a real destination rarely meets.
    std::vector<char> destination(BLOCK_SAMPLES * sizeof(int16_t) + 64);
    for (auto _ : state) {
        std::memcpy(destination.data() + 64, source.data(), BLOCK_SAMPLES * sizeof(int16_t));
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK_SAMPLES * sizeof(int16_t)));
}
BENCHMARK(BM_MemcpySamples);

}  // namespace
