// A stop (disconnect, finish, destruction) ends the worker promptly wherever it waits on the
// server, and a caller's wait can be given up.
#include "seq_relay/client.h"

#include "ipc_tools/server_fixture.h"
#include "state_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <thread>

namespace seq_relay {
namespace {

using interfaces::ReadList;
using ipc_tools::MessageType;
using test_server::Fault;
using test_server::FaultRule;
using test_server::ServerOptions;
using namespace ipc_tools;  // message types
using namespace std::chrono_literals;

constexpr uint32_t QUERY_TIMEOUT_MS = 500;
constexpr auto QUERY_TIMEOUT = std::chrono::milliseconds(QUERY_TIMEOUT_MS);
// Each slow reply comes well within its exchange's four polls, so nothing times out and, without
// a stop, each loop would run for MANY_BLOCKS of them: half a minute.
constexpr auto SLOW_REPLY = 3 * QUERY_TIMEOUT / 2;
constexpr size_t MANY_BLOCKS = 40;
constexpr size_t SMALL_BLOCK = 1000;
constexpr size_t LARGE_BLOCK = 256000;
constexpr uint32_t LOAD_TIMEOUT_S = 180;
// A stop is to end the worker within about two query time-outs; this leaves room for a machine
// overloaded several times over, or running a sanitizer, and is still far below what any of the
// waits would take (half a minute at the least).
constexpr auto STOP_BOUND = 16 * QUERY_TIMEOUT;
// The query time-out of a client whose DISCONNECT goes unanswered: long enough that its one poll
// and the four of an exchange lie seconds apart.
constexpr uint32_t PARTING_QUERY_TIMEOUT_MS = 2000;
constexpr auto LONG_WAIT = std::chrono::seconds(60);

ConnectionInfo connection_info() {
    ConnectionInfo info;
    info.config = "cfg_dna_fast";
    info.client_name = "stop_client";
    return info;
}

// Where the worker is to be found waiting when the stop comes.
struct Scenario {
    const char* name = "";
    ServerOptions options;
    size_t block_size = LARGE_BLOCK;
    // A read of this many samples is passed once connected (0: none).
    size_t read_samples = 0;
    // The stop comes once the server has received this many requests of this type.
    MessageType waiting_on = UNSET;
    size_t requests = 0;
    // connect itself does not return before the stop.
    bool connect_waits = false;
    uint32_t query_timeout_ms = QUERY_TIMEOUT_MS;
    std::chrono::steady_clock::duration bound = STOP_BOUND;
};

// A scenario that stops once the server has `requests` requests of type `waiting_on`.
Scenario waiting_on(const char* name, MessageType type, size_t requests) {
    Scenario scenario;
    scenario.name = name;
    scenario.waiting_on = type;
    scenario.requests = requests;
    return scenario;
}

std::vector<Scenario> scenarios() {
    auto further_blocks = waiting_on("fetching the further blocks of a result", GET_NEXT_CALLED_BLOCK, 2);
    further_blocks.options.called_blocks_per_read = MANY_BLOCKS;
    further_blocks.options.reply_delays[GET_NEXT_CALLED_BLOCK] = SLOW_REPLY;
    // Sent in small blocks, so that the many result blocks stay within what the read can need.
    further_blocks.block_size = SMALL_BLOCK;
    further_blocks.read_samples = MANY_BLOCKS * SMALL_BLOCK;

    auto raw_blocks = waiting_on("pushing the blocks of one read", PASS_NEXT_RAW_BLOCK, 2);
    raw_blocks.options.reply_delays[PASS_NEXT_RAW_BLOCK] = SLOW_REPLY;
    raw_blocks.block_size = SMALL_BLOCK;
    raw_blocks.read_samples = MANY_BLOCKS * SMALL_BLOCK;

    auto loading = waiting_on("polling a load that never ends", LOAD_CONFIG, 2);
    loading.options.loading_replies = UINT_MAX;
    loading.connect_waits = true;

    auto reconnecting = waiting_on("reconnecting to a server that never answers the probe", HEARTBEAT_PING, 2);
    reconnecting.options.faults = {FaultRule{HEARTBEAT_PING, 0, Fault::silence, UNSET, ""}};
    reconnecting.connect_waits = true;

    auto parting = waiting_on("waiting for an unanswered DISCONNECT", UNSET, 0);
    parting.options.faults = {FaultRule{DISCONNECT, 0, Fault::silence, UNSET, ""}};
    // One poll for the farewell, where an exchange waits four.
    parting.query_timeout_ms = PARTING_QUERY_TIMEOUT_MS;
    parting.bound = 5 * std::chrono::milliseconds(PARTING_QUERY_TIMEOUT_MS) / 2;

    return {further_blocks, raw_blocks, loading, reconnecting, parting};
}

// The scenario's server and client, the client connecting (on a thread of its own when connect
// waits) and then waiting where the scenario says.
class StopRun {
public:
    explicit StopRun(const Scenario& scenario)
        : m_fixture(scenario.options), m_client(std::make_unique<Client>(scenario.block_size, 20, 10, false, nullptr)) {
        m_client->get_connection_state().register_change_handler(m_recorder.handler());
        const auto connect = [this, timeout_ms = scenario.query_timeout_ms] {
            m_client->connect(m_fixture.endpoint(), timeout_ms, LOAD_TIMEOUT_S, connection_info());
        };
        if (scenario.connect_waits) {
            m_connecting = std::thread(connect);
        } else {
            connect();
            EXPECT_EQ(m_client->get_connection_state().get_status(), ClientStatus::connected);
        }
        if (scenario.read_samples != 0) {
            auto read = test_server::make_raw_read(1, scenario.read_samples);
            EXPECT_EQ(m_client->pass_read(read, 0), ClientQueueReadsResult::success);
        }
        if (scenario.requests != 0) {
            EXPECT_TRUE(m_fixture.server().wait_for_requests_of(scenario.waiting_on, scenario.requests, LONG_WAIT));
        }
    }
    ~StopRun() {
        if (m_connecting.joinable()) {
            m_connecting.join();
        }
    }

    // How long `stop` takes.
    std::chrono::steady_clock::duration time(const std::function<void(std::unique_ptr<Client>&)>& stop) {
        const auto start = std::chrono::steady_clock::now();
        stop(m_client);
        return std::chrono::steady_clock::now() - start;
    }

    Client& client() { return *m_client; }

private:
    test_support::ServerFixture m_fixture;
    test_support::StateRecorder m_recorder;
    std::unique_ptr<Client> m_client;
    std::thread m_connecting;
};

TEST(ClientStop, DisconnectReturnsPromptlyWhereverTheWorkerWaits) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        StopRun run(scenario);
        const auto took = run.time([](auto& client) { client->disconnect(); });
        EXPECT_LT(took, scenario.bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // A stop is no failure; the read comes back, without results.
        EXPECT_EQ(run.client().get_connection_state().get_status(), ClientStatus::disconnected);
        EXPECT_EQ(run.client().get_connection_state().get_error_state().error, ConnectionError::no_error);
        ReadList completed;
        run.client().get_completed_reads(completed, interfaces::ReadPriority::MEDIUM_PRIORITY);
        EXPECT_EQ(completed.size(), scenario.read_samples != 0 ? 1u : 0u);
        for (const auto& read : completed) {
            EXPECT_FALSE(read.datasets.contains(dataset::sequence));
        }
    }
}

TEST(ClientStop, FinishAndDestructionStopAsPromptly) {
    const auto all = scenarios();
    for (const auto& scenario : {all[0], all[1]}) {
        SCOPED_TRACE(scenario.name);
        {
            StopRun run(scenario);
            // finish polls for its second first.
            const auto took = run.time([](auto& client) { EXPECT_FALSE(client->finish_by(1)); });
            EXPECT_LT(took, 1s + STOP_BOUND);
        }
        {
            StopRun run(scenario);
            const auto took = run.time([](auto& client) { client.reset(); });
            EXPECT_LT(took, STOP_BOUND);
        }
    }
}

TEST(ClientGiveUp, GivenUpConnectLeavesTheClientDisconnected) {
    ServerOptions options;
    options.loading_replies = UINT_MAX;
    test_support::ServerFixture fixture(options);
    Client client(LARGE_BLOCK, 20, 10, false, nullptr);
    auto& server = fixture.server();
    // Asked on this thread: it gives up once the load is being polled.
    const auto loading = [&server] { return server.wait_for_requests_of(LOAD_CONFIG, 2, 0ms); };
    const auto start = std::chrono::steady_clock::now();
    client.connect(fixture.endpoint(), QUERY_TIMEOUT_MS, LOAD_TIMEOUT_S, connection_info(), loading);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * QUERY_TIMEOUT + STOP_BOUND);
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_FALSE(client.connection_status_is_active());
}

TEST(ClientGiveUp, GivenUpFinishLeavesTheConnectionAndItsReads) {
    // The read is never called.
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{GET_FIRST_CALLED_BLOCK, 0, Fault::reply_with, NONE_PENDING, ""}}));
    Client client(LARGE_BLOCK, 20, 10, false, nullptr);
    client.connect(fixture.endpoint(), QUERY_TIMEOUT_MS, LOAD_TIMEOUT_S, connection_info());
    auto read = test_server::make_raw_read(7, 4000);
    ASSERT_EQ(client.pass_read(read, 0), ClientQueueReadsResult::success);
    ASSERT_TRUE(fixture.server().wait_for_requests_of(GET_FIRST_CALLED_BLOCK, 1, LONG_WAIT));

    EXPECT_FALSE(client.finish_by(0, [] { return true; }));
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
    auto late = test_server::make_raw_read(8, 4000);
    EXPECT_EQ(client.pass_read(late, 0), ClientQueueReadsResult::not_accepting_reads);

    // disconnect hands the held read back.
    EXPECT_TRUE(client.disconnect());
    ReadList completed;
    client.get_completed_reads(completed, interfaces::ReadPriority::MEDIUM_PRIORITY);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed.front().read_tag, 7u);
}

// Once given up, the unanswered DISCONNECT is no longer waited for: the next call, which waits,
// returns within a stop's bound, not a query time-out.
TEST(ClientGiveUp, GivenUpDisconnectIsCompletedByTheNext) {
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{DISCONNECT, 0, Fault::silence, UNSET, ""}}));
    Client client(LARGE_BLOCK, 20, 10, false, nullptr);
    // Far longer than the bound, so that a wait for the reply cannot pass unnoticed.
    constexpr uint32_t LONG_QUERY_TIMEOUT_MS = 30000;
    client.connect(fixture.endpoint(), LONG_QUERY_TIMEOUT_MS, LOAD_TIMEOUT_S, connection_info());
    auto& server = fixture.server();
    EXPECT_FALSE(client.disconnect([&server] { return server.wait_for_requests_of(DISCONNECT, 1, 0ms); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, STOP_BOUND);
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::disconnected);
}

}  // namespace
}  // namespace seq_relay
