// Cost of log statements: one that no sink accepts (against an empty call that is not inlined,
// in the same run) and one line written to a file sink.

#include "common/logger.h"
#include "common/logger_utils.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <stdlib.h>

#include <string>

namespace {

using common::logging::LoggerOptionsUtils;

[[gnu::noinline]] void empty_call() { asm volatile(""); }

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state) {
        empty_call();
    }
}
BENCHMARK(BM_EmptyCall);

// Sinks attached (core log file, standard error), but none accepts verbose records.
void BM_RejectedStatement(benchmark::State& state) {
    LoggerOptionsUtils::SetDefaultVexilLogOptions("", "", "", true, false, "");
    for (auto _ : state) {
        SR_LOG_VERBOSE << "read " << 42 << " rejected";
    }
}
BENCHMARK(BM_RejectedStatement);

void BM_FileSinkLine(benchmark::State& state) {
    std::string directory = (boost::filesystem::temp_directory_path() / "seq_relay_bench_XXXXXX").string();
    if (mkdtemp(directory.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // Info goes to the core log file only.
    LoggerOptionsUtils::SetDefaultVexilLogOptions(directory, "bench", "bench_verbose", true, false, "");
    std::int64_t read = 0;
    for (auto _ : state) {
        SR_LOG_INFO << "read " << ++read << " passed to the server";
    }
    LoggerOptionsUtils::DisableAllLogs();
    boost::filesystem::remove_all(directory);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSinkLine);

}  // namespace
