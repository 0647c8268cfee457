// Reads per second through one engine client to the test basecall server over ipc:// (pushed,
// called at once, pulled back and rebuilt), against a bare cppzmq REQ/ROUTER exchange of the same
// request frames with replies of the same sizes from a replier that does nothing else. Both are
// timed in one run, in alternating windows of the same number of reads, the engine's from the
// moment its reads are coming back (see EngineDriver::prime); "engine_to_bare" is the
// ratio of their rates in one repetition, and its median over the repetitions is the figure
// (goal: at least 0.8). Reads of 4k, 40k and 400k samples, passed one by one or as lists.
// The CPU time per read of the engine's caller ("driver"), worker and the server's thread, against
// that of the bare requester and replier, shows where the engine's extra time goes.
// "server_bound_to_bare" is the rate of a bare requester sending the same frames to the test
// server itself, over the bare rate: what a client that cost nothing would reach, since the
// server calls each read inside the exchange; "engine_to_server_bound" is the engine's share of it.

#include "bench/bare_exchange.h"
#include "bench/temporary_endpoint.h"
#include "seq_relay/client.h"
#include "test_server/test_basecall_server.h"
#include "test_server/test_reads.h"

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>
#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bench_support::BareReplier;
using bench_support::BareRequester;
using bench_support::BLOCK_SAMPLES;
using bench_support::list_length;
using bench_support::temporary_endpoint;

using interfaces::ReadHolder;
using interfaces::ReadList;
using Clock = std::chrono::steady_clock;

constexpr size_t MAX_QUEUED = 20;
constexpr uint32_t TIMEOUT_MS = 5000;
// One timed window carries this many samples, and at least this many reads, so that a turn that
// finds the queue run dry weighs little.
constexpr size_t WINDOW_SAMPLES = 16'000'000;
constexpr size_t WINDOW_MIN_READS = 100;
constexpr std::chrono::microseconds POLL_INTERVAL{50};

// CPU seconds used so far by the live threads of this process that carry the name.
double thread_cpu_seconds(const std::string& name) {
    double ticks = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string thread;
        if (!std::getline(comm, thread) || thread != name) {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // After the name in parentheses: fields 3 onwards; user time is field 14, system time 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index >= 14) {
                ticks += std::stod(field);
            }
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double this_thread_cpu_seconds() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Keeps the engine's queue busy: reads come back, lose their results and go round again.
class EngineDriver {
public:
    EngineDriver(const std::string& endpoint, size_t samples, bool list)
        : m_client(BLOCK_SAMPLES, MAX_QUEUED, 10, false, nullptr),
          m_list_length(list ? list_length(samples) : 1) {
        ipc_tools::ConnectionInfo info;
        info.config = bench_support::BENCH_CONFIG;
        info.client_name = "bench";
        m_client.connect(endpoint, TIMEOUT_MS, 30, info);
        // Enough reads in flight to keep the queue from running dry, never enough to fill it.
        const size_t units = std::min<size_t>(8, MAX_QUEUED / 2);
        for (size_t i = 0; i < units * m_list_length; ++i) {
            m_idle.push_back(test_server::make_raw_read(i + 1, samples));
        }
        m_reads_in_use = m_idle.size();
    }
    ~EngineDriver() { (void)m_client.finish_by(0); }

    bool connected() const { return m_client.get_connection_state().get_status() == seq_relay::ClientStatus::connected; }

    // Starts a window in the steady state: every read back, all passed again, and the first of
    // them returned, so that the worker is past the pause it takes while the queue is empty (up
    // to 10 ms, a long stretch of a window) when the clock starts.
    bool prime() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
        // Waits until `enough` holds; false when a read comes back without results or time runs out.
        const auto collect_until = [this, deadline](const auto& enough) {
            while (!enough()) {
                const size_t collected = collect();
                if (collected == SIZE_MAX || (collected == 0 && Clock::now() > deadline)) {
                    return false;
                }
                if (collected == 0) {
                    std::this_thread::sleep_for(POLL_INTERVAL);
                }
            }
            return true;
        };
        if (!collect_until([this] { return m_idle.size() == m_reads_in_use; }) || !pass_idle_reads()) {
            return false;
        }
        return collect_until([this] { return !m_idle.empty(); });
    }

    // Passes and collects until `reads` have come back.
    bool run(size_t reads) {
        size_t done = 0;
        while (done < reads) {
            if (!pass_idle_reads()) {
                return false;
            }
            const size_t collected = collect();
            if (collected == SIZE_MAX) {
                return false;
            }
            if (collected == 0) {
                // The queue holds enough to keep the worker busy meanwhile; asking more often
                // would only contend for the buffer's lock.
                std::this_thread::sleep_for(POLL_INTERVAL);
                continue;
            }
            done += collected;
        }
        return true;
    }

private:
    // Takes the reads that came back, as raw reads again; SIZE_MAX when one came back without
    // its results.
    size_t collect() {
        ReadList out;
        m_client.get_completed_reads(out, interfaces::ReadPriority::MEDIUM_PRIORITY);
        const size_t count = out.size();
        for (auto& read : out) {
            if (!read.datasets.contains(dataset::sequence)) {
                return SIZE_MAX;
            }
            // Back to a raw read: only the signal goes round again.
            std::erase_if(read.datasets, [](const auto& entry) { return entry.first != dataset::raw_data; });
        }
        m_idle.splice(m_idle.end(), out);
        return count;
    }

    bool pass_idle_reads() {
        while (m_idle.size() >= m_list_length) {
            if (m_list_length == 1) {
                if (m_client.pass_read(m_idle.front(), TIMEOUT_MS) != seq_relay::ClientQueueReadsResult::success) {
                    return false;
                }
                m_idle.pop_front();
                continue;
            }
            ReadList list;
            list.splice(list.end(), m_idle, m_idle.begin(), std::next(m_idle.begin(), m_list_length));
            if (m_client.pass_reads(list, TIMEOUT_MS) != seq_relay::ClientQueueReadsResult::success) {
                return false;
            }
        }
        return true;
    }

    seq_relay::Client m_client;
    const size_t m_list_length;
    ReadList m_idle;
    size_t m_reads_in_use = 0;
};

void BM_EngineAgainstBareExchange(benchmark::State& state) {
    const auto samples = static_cast<size_t>(state.range(0));
    const bool list = state.range(1) != 0;
    const size_t per_unit = list ? list_length(samples) : 1;
    const size_t units = std::max<size_t>(WINDOW_SAMPLES / (samples * per_unit), WINDOW_MIN_READS / per_unit);
    const size_t reads = units * per_unit;

    test_server::ServerOptions options;
    options.endpoint = temporary_endpoint("engine.sock");
    options.record_requests = false;
    test_server::TestBasecallServer server(options);
    server.start();
    const auto exchanges = bench_support::record_exchanges(server.endpoint(), samples, list);
    const std::string bare_endpoint = temporary_endpoint("bare.sock");
    BareReplier replier(bare_endpoint, exchanges.replies);
    BareRequester requester(bare_endpoint, exchanges.requests);
    // The same frames to the test server itself: the rate of a client that costs nothing, so the
    // most the engine can reach while the server calls each read in the exchange.
    BareRequester server_requester(server.endpoint(), exchanges.requests);
    EngineDriver engine(server.endpoint(), samples, list);
    if (!engine.connected()) {
        state.SkipWithError("the engine did not connect");
        return;
    }

    Clock::duration engine_time{0};
    Clock::duration bare_time{0};
    Clock::duration server_bound_time{0};
    double driver_cpu = 0;
    double worker_cpu = 0;
    double server_cpu = 0;
    double replier_cpu = 0;
    double requester_cpu = 0;
    bool engine_first = false;
    for (auto _ : state) {
        engine_first = !engine_first;
        for (int turn = 0; turn < 2; ++turn) {
            const bool run_engine = (turn == 0) == engine_first;
            if (run_engine && !engine.prime()) {
                state.SkipWithError("the engine lost a read");
                return;
            }
            const double worker_before = thread_cpu_seconds("client_worker");
            const double server_before = thread_cpu_seconds("test_server");
            const double replier_before = thread_cpu_seconds("bare_replier");
            const double requester_before = this_thread_cpu_seconds();
            const auto start = Clock::now();
            const bool ok = run_engine ? engine.run(reads) : requester.run(units);
            (run_engine ? engine_time : bare_time) += Clock::now() - start;
            if (run_engine) {
                driver_cpu += this_thread_cpu_seconds() - requester_before;
                worker_cpu += thread_cpu_seconds("client_worker") - worker_before;
                server_cpu += thread_cpu_seconds("test_server") - server_before;
            } else {
                replier_cpu += thread_cpu_seconds("bare_replier") - replier_before;
                requester_cpu += this_thread_cpu_seconds() - requester_before;
            }
            if (!ok) {
                state.SkipWithError(run_engine ? "the engine lost a read" : "the bare exchange failed");
                return;
            }
        }
        const auto start = Clock::now();
        if (!server_requester.run(units)) {
            state.SkipWithError("the exchange with the test server failed");
            return;
        }
        server_bound_time += Clock::now() - start;
    }
    const double total = static_cast<double>(reads * state.iterations());
    const double engine_rate = total / std::chrono::duration<double>(engine_time).count();
    const double bare_rate = total / std::chrono::duration<double>(bare_time).count();
    size_t request_bytes = 0;
    size_t reply_bytes = 0;
    for (const auto& request : exchanges.requests) {
        request_bytes += request.size();
    }
    for (const auto& reply : exchanges.replies) {
        reply_bytes += reply.size();
    }
    // Where an engine read's time goes: the worker's CPU and the server's, per read.
    state.counters["driver_cpu_us_per_read"] = 1e6 * driver_cpu / total;
    state.counters["worker_cpu_us_per_read"] = 1e6 * worker_cpu / total;
    state.counters["server_cpu_us_per_read"] = 1e6 * server_cpu / total;
    state.counters["replier_cpu_us_per_read"] = 1e6 * replier_cpu / total;
    state.counters["requester_cpu_us_per_read"] = 1e6 * requester_cpu / total;
    state.counters["engine_us_per_read"] = 1e6 / engine_rate;
    state.counters["bare_us_per_read"] = 1e6 / bare_rate;
    state.counters["engine_reads_per_s"] = engine_rate;
    state.counters["bare_reads_per_s"] = bare_rate;
    state.counters["engine_to_bare"] = engine_rate / bare_rate;
    const double server_bound_rate = total / std::chrono::duration<double>(server_bound_time).count();
    state.counters["server_bound_to_bare"] = server_bound_rate / bare_rate;
    state.counters["engine_to_server_bound"] = engine_rate / server_bound_rate;
    state.counters["bytes_out_per_read"] = static_cast<double>(request_bytes) / static_cast<double>(per_unit);
    state.counters["bytes_in_per_read"] = static_cast<double>(reply_bytes) / static_cast<double>(per_unit);
}
BENCHMARK(BM_EngineAgainstBareExchange)
        ->ArgNames({"samples", "list"})
        ->Args({4000, 0})
        ->Args({4000, 1})
        ->Args({40000, 0})
        ->Args({40000, 1})
        ->Args({400000, 0})
        ->Args({400000, 1})
        ->Iterations(2)
        ->UseRealTime();

}  // namespace
