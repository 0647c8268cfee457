// Raw signal is moved, never copied: moving a read costs the same with or without its samples,
// and building a read from a caller's sample vector takes the vector's buffer over.
#include "interfaces/read_holder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using brim::data_wrappers::v2::DataSetData;
using interfaces::ReadHolder;

constexpr size_t READ_SAMPLES = 400000;

ReadHolder make_read(size_t samples) {
    ReadHolder read;
    read.read_tag = 1;
    read.metadata.insert("read_id", std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    read.metadata.insert<uint64_t>("start_time", 1000);
    read.metadata.insert<float>("sampling_rate", 4000.0f);
    if (samples > 0) {
        read.datasets[dataset::raw_data].own(std::vector<int16_t>(samples, 1), 0, 0);
    }
    return read;
}

// Moves the read from one holder to another and back, `moves` times in all.
void move_round_trips(ReadHolder& a, ReadHolder& b, int moves) {
    for (int i = 0; i < moves; i += 2) {
        b = std::move(a);
        benchmark::DoNotOptimize(b);
        a = std::move(b);
        benchmark::DoNotOptimize(a);
    }
}

void BM_MoveReadHolder(benchmark::State& state) {
    ReadHolder a = make_read(static_cast<size_t>(state.range(0)));
    ReadHolder b;
    for (auto _ : state) {
        move_round_trips(a, b, 2);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MoveReadHolder)->Arg(0)->Arg(READ_SAMPLES)->ArgName("samples");

// Both kinds of read timed in one run, alternating, so the ratio shares the same conditions.
void BM_MoveCostRatio(benchmark::State& state) {
    constexpr int MOVES = 2000;
    ReadHolder empty_a = make_read(0), empty_b;
    ReadHolder full_a = make_read(READ_SAMPLES), full_b;
    std::chrono::nanoseconds empty_time{0}, full_time{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        move_round_trips(empty_a, empty_b, MOVES);
        const auto t1 = std::chrono::steady_clock::now();
        move_round_trips(full_a, full_b, MOVES);
        const auto t2 = std::chrono::steady_clock::now();
        empty_time += t1 - t0;
        full_time += t2 - t1;
    }
    const double moves = static_cast<double>(state.iterations()) * MOVES;
    const double ratio = static_cast<double>(full_time.count()) / static_cast<double>(empty_time.count());
    state.counters["empty_ns_per_move"] = static_cast<double>(empty_time.count()) / moves;
    state.counters["full_ns_per_move"] = static_cast<double>(full_time.count()) / moves;
    state.counters["full_to_empty"] = ratio;
    state.SetLabel(ratio <= 1.5 ? "within 1.5x" : "OVER 1.5x");
}
BENCHMARK(BM_MoveCostRatio);

// Builds a read from a caller's vector and takes the vector back out of the read's owner for the
// next round: the buffer never changes address, and the time does not grow with the sample count.
void BM_BuildReadFromSamples(benchmark::State& state) {
    std::vector<int16_t> samples(static_cast<size_t>(state.range(0)), 3);
    const int16_t* const buffer = samples.data();
    int64_t copies = 0;
    for (auto _ : state) {
        ReadHolder read;
        read.read_tag = 7;
        read.datasets[dataset::raw_data].own(std::move(samples), 0, 0);
        auto& raw = read.datasets.at(dataset::raw_data);
        copies += raw.get_array<int16_t>() != buffer;
        benchmark::DoNotOptimize(raw.data);
        auto* owner = static_cast<DataSetData::OwnerType<std::vector<int16_t>>*>(raw.owner.get());
        samples = std::move(owner->value);
    }
    state.counters["buffers_copied"] = static_cast<double>(copies);
}
BENCHMARK(BM_BuildReadFromSamples)->RangeMultiplier(10)->Range(4000, 4000000)->ArgName("samples");

}  // namespace
