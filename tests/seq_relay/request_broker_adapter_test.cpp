#include "seq_relay/request_broker_adapter.h"

#include "common/trace_test_support.h"
#include "common/trace_testability.h"
#include "ipc_tools/server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace seq_relay {
namespace {

using ipc_tools::Message;
using test_server::Fault;
using test_server::FaultRule;

// Replies are expected within this; it is only waited out when a test goes wrong. An exchange
// meant to time out waits it out too: the probe before it, which must be answered, has the
// same polls, and shorter ones run out on a loaded machine running a sanitizer.
constexpr unsigned TIMEOUT_MS = 1000;
// Where nothing is sent at all.
constexpr unsigned SHORT_TIMEOUT_MS = 250;

bool send_get_configs(RequestBrokerAdapter& adapter, const std::string& endpoint, Message& reply) {
    EXPECT_TRUE(adapter.prepare_connection(endpoint, TIMEOUT_MS));
    Message request(ipc_tools::GET_CONFIGS, "", 0, "cfg_dna_fast");
    return adapter.send_request(request, reply);
}

TEST(RequestBrokerAdapter, TransportFailuresBecomeErrorStates) {
    struct Case {
        FaultRule rule;
        ErrorState expected;
    };
    const std::vector<Case> cases = {
            {{ipc_tools::GET_CONFIGS, 1, Fault::silence, ipc_tools::UNSET, ""},
             {ConnectionError::timed_out, "Timeout waiting for reply to request: GET_CONFIGS"}},
            {{ipc_tools::GET_CONFIGS, 1, Fault::short_frame, ipc_tools::UNSET, ""},
             {ConnectionError::bad_reply, "Could not interpret message from server for request: GET_CONFIGS. Reply: UNSET"}},
            {{ipc_tools::GET_CONFIGS, 1, Fault::bad_request, ipc_tools::UNSET, "no such thing"},
             {ConnectionError::bad_request, "Bad request message: GET_CONFIGS. no such thing"}},
            {{ipc_tools::GET_CONFIGS, 1, Fault::forget_clients, ipc_tools::UNSET, ""},
             {ConnectionError::timed_out, "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart."}},
    };
    for (const auto& c : cases) {
        test_support::ServerFixture fixture(test_support::with_faults({c.rule}));
        RequestBrokerAdapter adapter;
        Message reply;
        EXPECT_FALSE(send_get_configs(adapter, fixture.endpoint(), reply));
        EXPECT_EQ(adapter.error_state(), c.expected);

        // The next operation starts from a clean state.
        EXPECT_TRUE(adapter.prepare_connection(fixture.endpoint(), TIMEOUT_MS));
        EXPECT_EQ(adapter.error_state(), ErrorState{});
    }
}

TEST(RequestBrokerAdapter, SuccessfulExchangeHandsOverTheReply) {
    test_support::ServerFixture fixture;
    RequestBrokerAdapter adapter;
    Message reply;
    ASSERT_TRUE(send_get_configs(adapter, fixture.endpoint(), reply));
    EXPECT_EQ(reply.get_type(), ipc_tools::RETURN_CONFIGS);
    EXPECT_EQ(adapter.error_state(), ErrorState{});
}

TEST(RequestBrokerAdapter, NothingListeningFailsTheProbe) {
    test_support::TempDir directory;
    const std::string endpoint = test_support::ipc_endpoint(directory, "nobody.sock");
    RequestBrokerAdapter adapter;
    EXPECT_FALSE(adapter.prepare_connection(endpoint, 25));
    EXPECT_EQ(adapter.error_state(),
              (ErrorState{ConnectionError::timed_out, "Failed to establish connection with address: " + endpoint}));
}

// ZeroMQ refuses the endpoint at once; the error names the address as given, the endpoint made of
// it and the forms an address takes, and retrying would not help.
TEST(RequestBrokerAdapter, UnusableAddressesFailNamingTheAddress) {
    const std::string forms = "A server address is ipc://<path> or inproc://<name>, used as it stands, "
                              "<host>:<port> for TCP (tcp:// is added), or a bare <port> on localhost.";
    const std::string long_path = "ipc:///" + std::string(200, 'x');
    const struct {
        std::string address;
        std::string endpoint;
        std::string reason;
    } cases[] = {
            // The client adds tcp:// itself.
            {"tcp://127.0.0.1:5555", "tcp://tcp://127.0.0.1:5555", "Invalid argument"},
            {"no port", "tcp://localhost:no port", "Invalid argument"},
            {long_path, long_path, "File name too long"},
    };
    for (const auto& c : cases) {
        RequestBrokerAdapter adapter;
        EXPECT_FALSE(adapter.prepare_connection(c.address, SHORT_TIMEOUT_MS));
        EXPECT_EQ(adapter.error_state(),
                  (ErrorState{ConnectionError::failed, "Cannot connect to server address '" + c.address +
                                                               "' (ZeroMQ endpoint '" + c.endpoint + "': " +
                                                               c.reason + "). " + forms}));
    }
}

TEST(RequestBrokerAdapter, PingGoesOutOnlyAfterAQuietSecond) {
    // Only a look within a second of the probe can show that no ping goes out: a machine too busy
    // to make it in time gets another try.
    std::optional<test_support::ServerFixture> fixture;
    std::optional<RequestBrokerAdapter> adapter;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "never looked within a second of the probe";
        adapter.reset();
        fixture.emplace(test_support::with_faults(
                {FaultRule{ipc_tools::HEARTBEAT_PING, 2, Fault::reply_with, ipc_tools::RAW_BLOCK_ACCEPTED, ""}}));
        adapter.emplace();
        const auto before_probe = std::chrono::steady_clock::now();
        ASSERT_TRUE(adapter->prepare_connection(fixture->endpoint(), TIMEOUT_MS));
        const bool answered = adapter->ping_server_if_quiet("client-1");
        const size_t requests = fixture->server().requests().size();
        if (std::chrono::steady_clock::now() - before_probe < std::chrono::seconds(1)) {
            EXPECT_TRUE(answered);
            EXPECT_EQ(requests, 1u);
            break;
        }
    }

    // Let the connection fall quiet; the second ping is answered with a wrong reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(adapter->ping_server_if_quiet("client-1"));
    EXPECT_EQ(adapter->error_state(),
              (ErrorState{ConnectionError::invalid_response,
                          "invalid response from server, expected: HEARTBEAT_ECHO, received: RAW_BLOCK_ACCEPTED"}));
    const auto requests = fixture->server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].client_uid, "client-1");
}

TEST(RequestBrokerAdapterTracing, FailuresAreTracedInTheHighFrequencyDomain) {
    trace_test::in_own_process([] {
        trace_test::LineCollector collector;
        common::diagnostics::tracing::testability::set_custom_trace_writer(collector.writer());
        common::diagnostics::tracing::testability::set_enabled_trace_domains(
                "hftrace::seq_relay::RequestBrokerAdapter");
        test_support::ServerFixture fixture(
                test_support::with_faults({FaultRule{ipc_tools::GET_CONFIGS, 1, Fault::silence, ipc_tools::UNSET, ""}}));
        RequestBrokerAdapter adapter;
        Message reply;
        EXPECT_FALSE(send_get_configs(adapter, fixture.endpoint(), reply));

        const auto lines = collector.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("invoke"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("[timed_out] Timeout waiting for reply to request: GET_CONFIGS"), std::string::npos)
                << lines[0];
    });
}

}  // namespace
}  // namespace seq_relay
