// A scoped trace in a silent domain must stay within three empty non-inlined calls; the
// "x_empty_call" counter gives the ratio measured in the same run. Also: the caller's cost of a
// trace line bound for a trace file (with the tracing thread's writing, up to a flush), and a
// state request of 50 keys in three nested sections rendered as JSON.

#include "common/state_context.h"
#include "common/state_formatter.h"
#include "common/trace.h"
#include "common/trace_context_builder.h"
#include "common/trace_testability.h"
#include "tests/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

namespace bench_domains {
struct Silent {};
struct ToFile {};
}  // namespace bench_domains

namespace {

namespace tracing = common::diagnostics::tracing;
namespace state = common::diagnostics::state;

__attribute__((noinline)) void empty_call() {
    asm volatile("");
}

__attribute__((noinline)) void scoped_silent_trace() {
    auto trace = tracing::TraceDomain<bench_domains::Silent>::create_trace("process_reads");
    benchmark::DoNotOptimize(&trace);
}

template <typename Body>
double nanoseconds_for(std::int64_t count, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
        body();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_EmptyNonInlinedCall(benchmark::State& state) {
    for (auto _ : state) {
        empty_call();
    }
}
BENCHMARK(BM_EmptyNonInlinedCall);

void BM_ScopedTraceInSilentDomain(benchmark::State& state) {
    for (auto _ : state) {
        auto trace = tracing::TraceDomain<bench_domains::Silent>::create_trace("process_reads");
        benchmark::DoNotOptimize(&trace);
    }
    // Both loops timed back to back, each as a call of its own.
    constexpr std::int64_t count = 20'000'000;
    const double empty = nanoseconds_for(count, empty_call);
    const double traced = nanoseconds_for(count, scoped_silent_trace);
    state.counters["x_empty_call"] = traced / empty;
}
BENCHMARK(BM_ScopedTraceInSilentDomain);

void BM_LazyHfTraceInSilentDomain(benchmark::State& state) {
    const std::string read_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    for (auto _ : state) {
        tracing::TraceDomain<bench_domains::Silent>::write_hftrace("pass_read", [&] { return "read " + read_id; });
    }
}
BENCHMARK(BM_LazyHfTraceInSilentDomain);

// Lines go to a scratch folder, removed at exit; the loop ends with a flush, so the figure
// includes the tracing thread's writing of every line.
void BM_TraceLineToTraceFile(benchmark::State& state) {
    static const test_support::TempDir folder;
    static const bool configured = [] {
        tracing::context()
            .using_trace_output_folder(folder.path().string())
            .with_trace_file_unique_id("bench")
            .initialise();
        std::istringstream config("bench_domains::ToFile trace_file");
        tracing::testability::configure_trace_domains(config);
        return true;
    }();
    benchmark::DoNotOptimize(configured);
    const std::string message = "pushed block 3 of read 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    for (auto _ : state) {
        tracing::TraceDomain<bench_domains::ToFile>::write_trace("push_into_server", message);
    }
    tracing::flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLineToTraceFile)->UseRealTime();

// 50 keys: 20 in the provider's section, 20 in "Client", 10 in "ReadBuffer" inside it.
class FiftyKeyProvider : public state::StateProvider {
public:
    void report_state(state::StateLogger& logger) const override {
        for (int i = 0; i < 20; ++i) {
            logger.log(KEYS[i], static_cast<unsigned long>(i) * 1000UL);
        }
        const auto client = logger.create_child_section("Client");
        for (int i = 20; i < 30; ++i) {
            logger.log(KEYS[i], std::string("connected"));
        }
        for (int i = 30; i < 40; ++i) {
            logger.log(KEYS[i], 0.25 * i);
        }
        const auto buffer = logger.create_child_section("ReadBuffer");
        for (int i = 40; i < 50; ++i) {
            logger.log(KEYS[i], static_cast<long>(-i));
        }
    }

private:
    static inline const std::vector<std::string> KEYS = [] {
        std::vector<std::string> keys;
        for (int i = 0; i < 50; ++i) {
            keys.push_back("num_reads_in_state_" + std::to_string(i));
        }
        return keys;
    }();
};

void BM_RequestStateAsJson(benchmark::State& state) {
    FiftyKeyProvider provider;
    const auto token = state::context::register_provider(&provider, "SeqRelay");
    std::size_t length = 0;
    for (auto _ : state) {
        const std::string text = state::context::request_state(state::JsonFormatter());
        length = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["json_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_RequestStateAsJson);

}  // namespace
