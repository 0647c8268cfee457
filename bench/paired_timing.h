#pragma once
// Times a subject against its baseline in one benchmark: every iteration runs both, alternating
// which goes first, so that both see the same machine at the same moment. The "ratio" counter
// (subject time / baseline time) is the figure of a row in the summary table; "subject_us" and
// "baseline_us" give the times of one call each. Benchmark-thread only.

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_support {

// Runs untimed before every timed call; does nothing by default.
struct NoPreparation {
    void operator()() const {}
};

template <typename Subject, typename Baseline, typename Prepare = NoPreparation>
void time_against_baseline(benchmark::State& state, Subject subject, Baseline baseline,
                           Prepare prepare = {}) {
    using Clock = std::chrono::steady_clock;
    Clock::duration subject_time{0};
    Clock::duration baseline_time{0};
    const auto timed = [&prepare](auto& call, Clock::duration& total) {
        prepare();
        const auto start = Clock::now();
        call();
        total += Clock::now() - start;
    };
    bool subject_first = false;
    for (auto _ : state) {
        subject_first = !subject_first;
        if (subject_first) {
            timed(subject, subject_time);
            timed(baseline, baseline_time);
        } else {
            timed(baseline, baseline_time);
            timed(subject, subject_time);
        }
    }
    const double calls = static_cast<double>(state.iterations());
    const auto microseconds = [calls](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / calls;
    };
    state.counters["subject_us"] = microseconds(subject_time);
    state.counters["baseline_us"] = microseconds(baseline_time);
    state.counters["ratio"] = microseconds(subject_time) / microseconds(baseline_time);
}

}  // namespace bench_support
