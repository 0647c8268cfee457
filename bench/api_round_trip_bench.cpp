// Reads per second through the exported client (apps::SeqRelay) to the test basecall server over
// ipc://, against the bare exchange of the same frames (bench/bare_exchange.h), for reads of 4k,
// 40k and 400k samples and one or four clients in the process.
//
// Fairness: each client is driven by a thread of its own and keeps 8 reads on their way; the
// server is one thread serving every client. The baseline mirrors that shape: one bare replier
// thread (a ROUTER socket, as the server has) serving one bare requester per client, each on a
// thread of its own as each client's worker is, each sending the recorded frames of one read
// after another. Both halves run in one benchmark, in alternating windows carrying the same
// reads (as many as the bare exchange carries in about 0.3 s), the clients' timed from the moment
// each has reads coming back (ApiClients::run_warm); "api_to_bare" is the ratio of their rates
// in one repetition (goal: at least 0.8), and its median over the repetitions is the figure.
//
// "server_bound_to_bare" is the rate of bare requesters sending the same frames to the test server
// itself, over the bare rate: what clients that cost nothing would reach, since the server calls
// each read inside the exchange; "api_to_server_bound" is the exported clients' share of it.
//
// "flow_cells" is the signal the clients carried, in bytes per second, over that of one flow
// cell (3,000 channels at 5 kHz, 2 bytes a sample): how many flow cells one process keeps up
// with. The server's single thread calls every read, so this is a lower bound for the client.

#include "bench/api_round_trip.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using namespace bench_support;

void BM_ApiAgainstBareExchange(benchmark::State& state) {
    const auto samples = static_cast<size_t>(state.range(0));
    const auto clients = static_cast<size_t>(state.range(1));
    RoundTripRig rig(samples, clients);
    const size_t reads_per_client = rig.reads_per_client;
    if (!rig.api.connect()) {
        state.SkipWithError("a client did not connect");
        return;
    }

    Clock::duration api_time{0};
    Clock::duration bare_time{0};
    Clock::duration server_bound_time{0};
    bool api_first = false;
    for (auto _ : state) {
        api_first = !api_first;
        for (int turn = 0; turn < 2; ++turn) {
            const bool run_api = (turn == 0) == api_first;
            bool ok = false;
            if (run_api) {
                Clock::duration elapsed{0};
                ok = rig.api.run_warm(reads_per_client, elapsed);
                api_time += elapsed;
            } else {
                const auto start = Clock::now();
                ok = rig.bare.run(reads_per_client);
                bare_time += Clock::now() - start;
            }
            if (!ok) {
                state.SkipWithError(run_api ? "a read was refused or came back uncalled" : "the bare exchange failed");
                return;
            }
        }
        const auto start = Clock::now();
        if (!rig.server_bound.run(reads_per_client)) {
            state.SkipWithError("the exchange with the test server failed");
            return;
        }
        server_bound_time += Clock::now() - start;
    }
    const double reads = static_cast<double>(reads_per_client * clients * state.iterations());
    const double api_rate = reads / std::chrono::duration<double>(api_time).count();
    const double bare_rate = reads / std::chrono::duration<double>(bare_time).count();
    const double bytes_per_read = 2.0 * static_cast<double>(samples);
    state.counters["api_reads_per_s"] = api_rate;
    state.counters["bare_reads_per_s"] = bare_rate;
    state.counters["api_to_bare"] = api_rate / bare_rate;
    const double server_bound_rate = reads / std::chrono::duration<double>(server_bound_time).count();
    state.counters["server_bound_to_bare"] = server_bound_rate / bare_rate;
    state.counters["api_to_server_bound"] = api_rate / server_bound_rate;
    state.counters["api_signal_mb_per_s"] = api_rate * bytes_per_read / 1e6;
    state.counters["flow_cells"] = api_rate * bytes_per_read / FLOW_CELL_BYTES_PER_S;
}
BENCHMARK(BM_ApiAgainstBareExchange)
        ->ArgNames({"samples", "clients"})
        ->ArgsProduct({{4000, 40000, 400000}, {1, 4}})
        ->Iterations(2)
        ->UseRealTime();

}  // namespace
