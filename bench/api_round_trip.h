#pragma once
// The two halves of an end-to-end window, each run by one thread per client: reads through
// exported clients (apps::SeqRelay) to a test server, and the bare exchange of the same frames
// with a replier that does nothing else. run() belongs to one thread at a time; the objects own
// their clients, sockets and the threads of a window, and RoundTripRig owns both halves with
// their server.

#include "apps/seq_relay.h"
#include "bench/bare_exchange.h"
#include "bench/temporary_endpoint.h"
#include "test_server/test_basecall_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

using Clock = std::chrono::steady_clock;

// Reads a client keeps on their way, and the pause of a driver that found nothing completed
// (the Python driver pauses as long, so that neither busies the client's lock more).
constexpr size_t READS_IN_FLIGHT = 8;
constexpr std::chrono::microseconds IDLE_PAUSE{200};

// A window takes the bare exchange about this long; the subject's take longer.
constexpr double WINDOW_SECONDS = 0.3;

// Signal of one flow cell: 3,000 channels at 5 kHz, 2 bytes a sample.
constexpr double FLOW_CELL_BYTES_PER_S = 3000 * 5000 * 2;

// One call per client, each on a thread of its own; true when every call returned true.
template <typename Call>
bool run_on_threads(size_t clients, Call call) {
    std::atomic<bool> all_ok{true};
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (size_t index = 0; index < clients; ++index) {
        threads.emplace_back([&, index] {
            if (!call(index)) {
                all_ok = false;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return all_ok;
}

// What pyrelay makes of the read dictionary of python_client_bench.py.
inline apps::Read make_api_read(uint32_t tag, const std::vector<int16_t>& signal) {
    apps::Read read;
    read.set_read_tag(tag);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "read_" + std::to_string(tag));
    metadata.insert<float>("daq_offset", 4.5f);
    metadata.insert<float>("daq_scaling", 0.25f);
    metadata.insert<float>("sampling_rate", 4000.0f);
    metadata.insert<uint64_t>("start_time", 1000 * uint64_t{tag});
    read.get_datasets()[dataset::raw_data].own(std::vector<int16_t>(signal), 0, 0);
    return read;
}

// One exported client that keeps READS_IN_FLIGHT reads, made afresh, on their way.
class ApiDriver {
public:
    ApiDriver(const std::string& address, size_t samples)
        : m_client(address, BENCH_CONFIG, "", true), m_signal(samples) {
        std::iota(m_signal.begin(), m_signal.end(), int16_t{0});
    }
    ~ApiDriver() { (void)m_client.finish(0); }
    ApiDriver(const ApiDriver&) = delete;
    ApiDriver& operator=(const ApiDriver&) = delete;

    bool connect() { return m_client.connect() == apps::Result::success; }

    // Until `reads` have come back called; false when one is refused or comes back uncalled. With
    // `warmed`, first `warm_up` more, then `warmed` is counted down without waiting, the stream
    // going on (also counted down on failure, so that nobody waits for it in vain).
    bool run(size_t reads, std::latch* warmed = nullptr, size_t warm_up = 0) {
        bool counted_down = warmed == nullptr;
        const auto count_down = [&] {
            if (!counted_down) {
                warmed->count_down();
                counted_down = true;
            }
        };
        const bool ok = stream(reads + warm_up, warm_up, count_down);
        count_down();
        return ok;
    }

private:
    template <typename OnWarm>
    bool stream(size_t reads, size_t warm_up, const OnWarm& on_warm) {
        size_t passed = 0;
        size_t done = 0;
        std::vector<std::vector<apps::Read>> completed;
        while (done < reads) {
            if (done >= warm_up) {
                on_warm();
            }
            for (; passed < reads && passed - done < READS_IN_FLIGHT; ++passed) {
                apps::Read read = make_api_read(m_next_tag++, m_signal);
                if (m_client.pass_read(read, 10000) != apps::PassReadResult::success) {
                    return false;
                }
            }
            completed.clear();
            m_client.get_completed_reads(completed);
            if (completed.empty()) {
                std::this_thread::sleep_for(IDLE_PAUSE);
            }
            for (const auto& group : completed) {
                for (const auto& read : group) {
                    if (!read.get_datasets().contains(dataset::sequence)) {
                        return false;
                    }
                }
                done += group.size();
            }
        }
        return true;
    }

    apps::SeqRelay m_client;
    std::vector<int16_t> m_signal;
    uint32_t m_next_tag = 1;
};

// Several exported clients in one process, each driven by a thread of its own, as a program
// with several clients would.
class ApiClients {
public:
    ApiClients(const std::string& address, size_t clients, size_t samples) {
        for (size_t index = 0; index < clients; ++index) {
            m_drivers.push_back(std::make_unique<ApiDriver>(address, samples));
        }
    }

    bool connect() {
        return std::all_of(m_drivers.begin(), m_drivers.end(), [](const auto& driver) { return driver->connect(); });
    }

    bool run(size_t reads_per_client) {
        return run_on_threads(m_drivers.size(), [&](size_t index) { return m_drivers[index]->run(reads_per_client); });
    }

    // As run(), in the steady state: every client first has READS_IN_FLIGHT reads come back, so
    // that no worker is in the pause it takes while its queue is empty (up to 10 ms) when the
    // clock starts; `elapsed` is the time from then until the last of the reads came back.
    bool run_warm(size_t reads_per_client, Clock::duration& elapsed) {
        std::latch warmed(static_cast<std::ptrdiff_t>(m_drivers.size()));
        Clock::time_point start;
        std::thread clock([&] {
            warmed.wait();
            start = Clock::now();
        });
        const bool ok = run_on_threads(m_drivers.size(), [&](size_t index) {
            return m_drivers[index]->run(reads_per_client, &warmed, READS_IN_FLIGHT);
        });
        const auto end = Clock::now();
        clock.join();
        elapsed = end - start;
        return ok;
    }

private:
    std::vector<std::unique_ptr<ApiDriver>> m_drivers;
};

// The bare exchange of a single read's frames, as recorded from the test server at
// `server_endpoint`: one replier, as the test server is one thread, and one requester per client,
// each on a thread of its own as each client's worker is.
class BareExchanges {
public:
    BareExchanges(const std::string& server_endpoint, const std::string& bare_endpoint, size_t clients,
                  size_t samples)
        : m_exchanges(record_exchanges(server_endpoint, samples, false)),
          m_replier(bare_endpoint, m_exchanges.replies) {
        for (size_t index = 0; index < clients; ++index) {
            m_requesters.push_back(std::make_unique<BareRequester>(bare_endpoint, m_exchanges.requests));
        }
    }

    bool run(size_t reads_per_client) {
        return run_on_threads(m_requesters.size(),
                              [&](size_t index) { return m_requesters[index]->run(reads_per_client); });
    }

private:
    RecordedExchanges m_exchanges;
    BareReplier m_replier;
    std::vector<std::unique_ptr<BareRequester>> m_requesters;
};

// The frames of a single read sent by bare requesters, one per client on a thread of its own, to
// the test server itself, each over a connection of its own: the rate of clients that cost
// nothing, so the most the exported clients can reach while the server calls each read inside the
// exchange.
class ServerBoundExchanges {
public:
    ServerBoundExchanges(const std::string& server_endpoint, size_t clients, size_t samples) {
        for (size_t index = 0; index < clients; ++index) {
            m_requesters.push_back(std::make_unique<BareRequester>(
                    server_endpoint, record_exchanges(server_endpoint, samples, false).requests));
        }
    }

    bool run(size_t reads_per_client) {
        return run_on_threads(m_requesters.size(),
                              [&](size_t index) { return m_requesters[index]->run(reads_per_client); });
    }

private:
    std::vector<std::unique_ptr<BareRequester>> m_requesters;
};

// A test server on a scratch endpoint, serving on a thread of its own, with the clients, the
// bare exchange of the same reads and its replay to the server; run() of any part belongs to the
// benchmark's thread.
class RoundTripRig {
public:
    RoundTripRig(size_t samples, size_t clients)
        : server(started_server()),
          bare(server->endpoint(), temporary_endpoint("bare.sock"), clients, samples),
          server_bound(server->endpoint(), clients, samples),
          reads_per_client(calibrated_reads_per_client(bare)),
          api(server->endpoint(), clients, samples) {}

    const std::unique_ptr<test_server::TestBasecallServer> server;
    BareExchanges bare;
    ServerBoundExchanges server_bound;
    // Reads per client in one window: what the bare exchange carries in WINDOW_SECONDS, so that
    // windows of short and long reads take about as long.
    const size_t reads_per_client;
    ApiClients api;

private:
    static size_t calibrated_reads_per_client(BareExchanges& bare) {
        constexpr size_t PROBE_READS = 50;
        (void)bare.run(PROBE_READS);
        const auto start = std::chrono::steady_clock::now();
        if (!bare.run(PROBE_READS)) {
            throw std::runtime_error("the bare exchange failed");
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return std::max<size_t>(PROBE_READS, static_cast<size_t>(WINDOW_SECONDS / elapsed.count() * PROBE_READS));
    }

    static std::unique_ptr<test_server::TestBasecallServer> started_server() {
        test_server::ServerOptions options;
        options.endpoint = temporary_endpoint("server.sock");
        options.record_requests = false;
        auto server = std::make_unique<test_server::TestBasecallServer>(options);
        server->start();
        return server;
    }
};

}  // namespace bench_support
