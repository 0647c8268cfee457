// Queueing a read copies its samples once, into its messages: queue_read of a 400,000-sample read
// (with the worker's hand-off that empties the queue again) against building the same messages
// alone, both timed in one run, alternating; the "queue_to_build" counter is their ratio, and
// its median over the repetitions of `make bench` is the figure (goal: within 1.5x). Also the
// heap bytes that the buffer holds per queued read beyond the read itself (goal: the samples
// once plus under 4 KiB).

#include "ipc_tools/read_block_messages.h"
#include "seq_relay/read_buffer.h"
#include "test_server/test_reads.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using interfaces::ReadHolder;
using seq_relay::BufferQueueReadsResult;
using seq_relay::ReadBuffer;

constexpr size_t BLOCK_SAMPLES = 256000;
constexpr size_t READ_SAMPLES = 400000;
const std::string CLIENT_ID = "client-1";

ReadHolder make_read(uint64_t tag, size_t samples) {
    auto read = test_server::make_raw_read(tag, samples);
    read.metadata.insert<uint64_t>("start_time", 123456789);
    read.metadata.insert("read_id", std::string("6d0c41a7-93f2-4b18-8e5d-2a7c90b3f4e1"));
    return read;
}

std::unique_ptr<ReadBuffer> make_buffer(size_t max_entries) {
    auto buffer = std::make_unique<ReadBuffer>();
    buffer->set_block_size(BLOCK_SAMPLES);
    buffer->set_max_input_queue_size(max_entries);
    buffer->set_connection_id(CLIENT_ID);
    return buffer;
}

// Heap in use, small blocks and mapped ones alike.
int64_t heap_bytes_in_use() {
    const auto info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

void BM_QueueReadAgainstItsMessages(benchmark::State& state) {
    auto buffer = make_buffer(1);
    ReadHolder read = make_read(1, READ_SAMPLES);
    std::chrono::nanoseconds build_time{0}, queue_time{0};

    const auto build_alone = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto messages = ipc_tools::create_raw_block_messages(read, BLOCK_SAMPLES, CLIENT_ID);
        benchmark::DoNotOptimize(messages.data());
        messages.clear();
        build_time += std::chrono::steady_clock::now() - start;
    };
    // Queued, pushed and retrieved; the read comes back through the output queue for the next
    // round, so that the buffer always has room.
    const auto queue_and_hand_off = [&] {
        const auto start = std::chrono::steady_clock::now();
        if (buffer->queue_read(read, 0) != BufferQueueReadsResult::success) {
            state.SkipWithError("queue_read refused the read");
        }
        buffer->reads_submitted();
        buffer->read_retrieved(1);
        interfaces::ReadList out;
        buffer->get_reads_out(out);
        read = std::move(out.front());
        queue_time += std::chrono::steady_clock::now() - start;
    };
    bool queue_first = false;
    for (auto _ : state) {
        queue_first = !queue_first;
        if (queue_first) {
            queue_and_hand_off();
            build_alone();
        } else {
            build_alone();
            queue_and_hand_off();
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    const double ratio = static_cast<double>(queue_time.count()) / static_cast<double>(build_time.count());
    state.counters["build_us"] = static_cast<double>(build_time.count()) / rounds / 1000.0;
    state.counters["queue_us"] = static_cast<double>(queue_time.count()) / rounds / 1000.0;
    state.counters["queue_to_build"] = ratio;
}
BENCHMARK(BM_QueueReadAgainstItsMessages);

// Reads made before the count; what queueing them adds is what the buffer holds for them.
void BM_BytesHeldPerQueuedRead(benchmark::State& state) {
    const size_t samples = static_cast<size_t>(state.range(0));
    const size_t count = samples >= READ_SAMPLES ? 40 : 1000;
    double per_read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ReadHolder> reads;
        reads.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            reads.push_back(make_read(i + 1, samples));
        }
        auto buffer = make_buffer(count);
        state.ResumeTiming();
        const int64_t before = heap_bytes_in_use();
        for (auto& read : reads) {
            if (buffer->queue_read(read, 0) != BufferQueueReadsResult::success) {
                state.SkipWithError("queue_read refused a read");
            }
        }
        const int64_t after = heap_bytes_in_use();
        per_read = static_cast<double>(after - before) / static_cast<double>(count);
        state.PauseTiming();
        buffer.reset();
        reads.clear();
        state.ResumeTiming();
    }
    const double sample_bytes = static_cast<double>(samples * sizeof(int16_t));
    const double overhead = per_read - sample_bytes;
    state.counters["bytes_per_read"] = per_read;
    state.counters["sample_bytes"] = sample_bytes;
    state.counters["overhead_bytes"] = overhead;
    state.SetLabel(overhead < 4096 ? "samples once + under 4 KiB" : "OVER: samples once + 4 KiB");
}
BENCHMARK(BM_BytesHeldPerQueuedRead)->Arg(4000)->Arg(READ_SAMPLES)->ArgName("samples")->Iterations(3);

}  // namespace
