#include "ipc_tools/request_broker.h"

#include "common/log_capture.h"
#include "common/trace_test_support.h"
#include "common/trace_testability.h"
#include "contract_check.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace ipc_tools {
namespace {

using test_server::Fault;
using test_server::FaultRule;

// Replies are expected within this; it is only waited out when a test goes wrong.
constexpr unsigned TIMEOUT_MS = 1000;
// Poll time of the exchanges that are meant to time out. The second probe, and the exchanges
// that should pass on such a broker, get four of these polls: enough for ThreadSanitizer on a
// loaded two-core machine, where 100 ms were seen to run out.
constexpr unsigned SHORT_TIMEOUT_MS = 250;

// A broker whose polls are short, prepared once with the long time-out so that a slow first
// connection (under a sanitizer, say) does not fail the probe.
void prepare_with_short_polls(RequestBroker& broker, const std::string& endpoint) {
    broker.prepare_connection(endpoint, TIMEOUT_MS);
    broker.prepare_connection(endpoint, SHORT_TIMEOUT_MS);
}

TEST(RequestBrokerAddress, Normalisation) {
    const std::pair<std::string, std::string> cases[] = {
            {"5555", "tcp://localhost:5555"},
            {"host:5555", "tcp://host:5555"},
            {"127.0.0.1:6000", "tcp://127.0.0.1:6000"},
            {"ipc:///tmp/s", "ipc:///tmp/s"},
            {"inproc://x", "inproc://x"},
            {"IPC:///tmp/s", "tcp://IPC:///tmp/s"},
            {"tcp://host:1", "tcp://tcp://host:1"},
    };
    for (const auto& [address, endpoint] : cases) {
        EXPECT_EQ(RequestBroker::generate_server_address(address), endpoint) << address;
    }
}

TEST(RequestBroker, PreparedConnectionProbesWithClientIdZero) {
    test_support::ServerFixture fixture;
    RequestBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
    const auto requests = fixture.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, HEARTBEAT_PING);
    EXPECT_EQ(requests[0].client_uid, "0");

    Message request(GET_CONFIGS, "", 0, "");
    Message reply;
    broker.send_request(request, reply);
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);
}

// A probe that gets no reply, or a reply of another type, fails the connection with the same
// text naming the endpoint. A reply that arrives is not waited out, so the long time-out serves.
TEST(RequestBroker, FailedProbeNamesTheEndpoint) {
    struct Case {
        const char* what;
        bool server_runs;
        unsigned timeout_ms;
    };
    const Case cases[] = {
            {"no server", false, SHORT_TIMEOUT_MS},
            {"probe answered with another type", true, TIMEOUT_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir directory;
        std::optional<test_support::ServerFixture> fixture;
        std::string endpoint = test_support::ipc_endpoint(directory, "nobody.sock");
        if (c.server_runs) {
            fixture.emplace(test_support::with_faults(
                    {FaultRule{HEARTBEAT_PING, 1, Fault::reply_with, RAW_BLOCK_ACCEPTED, ""}}));
            endpoint = fixture->endpoint();
        }
        RequestBroker broker;
        try {
            broker.prepare_connection(endpoint, c.timeout_ms);
            ADD_FAILURE() << "no exception";
        } catch (const TimeoutError& error) {
            EXPECT_EQ(std::string(error.what()), "Failed to establish connection with address: " + endpoint);
        }
    }
}

TEST(RequestBroker, PingAnsweredWithAnotherTypeIsAnInvalidResponse) {
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{HEARTBEAT_PING, 2, Fault::reply_with, RAW_BLOCK_ACCEPTED, ""}}));
    RequestBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
    try {
        broker.do_ping_server("client-1");
        FAIL() << "no exception";
    } catch (const InvalidResponse& error) {
        EXPECT_STREQ(error.what(),
                     "invalid response from server, expected: HEARTBEAT_ECHO, received: RAW_BLOCK_ACCEPTED");
    }
    // The reply arrived, so the socket is ready for the next request.
    broker.do_ping_server("0");
}

// Each fault on the second LOAD_CONFIG, with the exception it must raise.
TEST(RequestBroker, FaultyRepliesRaiseTheirErrors) {
    struct Case {
        Fault fault;
        std::string text;
        std::string expected;
        bool socket_usable;
    };
    const Case cases[] = {
            {Fault::short_frame, "", "Could not interpret message from server for request: LOAD_CONFIG. Reply: UNSET",
             true},
            {Fault::foreign_frame, "",
             "Could not interpret message from server for request: LOAD_CONFIG. Reply: INVALID_PROTOCOL", true},
            {Fault::corrupt_frame, "",
             "Error parsing reply from server for request: LOAD_CONFIG. Invalid MessageData in Message.", true},
            {Fault::bad_request, "no such thing", "Bad request message: LOAD_CONFIG. no such thing", true},
            {Fault::bad_request, "", "Bad request message: LOAD_CONFIG. ", true},
            {Fault::forget_clients, "", "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.",
             true},
            {Fault::silence, "", "Timeout waiting for reply to request: LOAD_CONFIG", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.expected);
        test_support::ServerFixture fixture(
                test_support::with_faults({FaultRule{LOAD_CONFIG, 2, entry.fault, UNSET, entry.text}}));
        RequestBroker broker;
        prepare_with_short_polls(broker, fixture.endpoint());
        Message first(LOAD_CONFIG, "", 0, "cfg_dna_fast");
        Message reply;
        broker.send_request(first, reply);
        EXPECT_EQ(reply.get_type(), SUCCESS);

        Message second(LOAD_CONFIG, "", 0, "cfg_dna_fast");
        try {
            broker.send_request(second, reply);
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), entry.expected);
            switch (entry.fault) {
            case Fault::bad_request:
                EXPECT_NE(dynamic_cast<const BadRequest*>(&error), nullptr);
                break;
            case Fault::silence:
            case Fault::forget_clients:
                EXPECT_NE(dynamic_cast<const TimeoutError*>(&error), nullptr);
                break;
            default:
                EXPECT_NE(dynamic_cast<const BadReply*>(&error), nullptr);
            }
        }
        EXPECT_TRUE(second.empty());
        // After a reply the socket takes the next request; after a time-out it needs replacing.
        if (entry.socket_usable) {
            broker.do_ping_server("0");
        } else {
            broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
        }
        // One request each: the broker never sends a request again by itself.
        EXPECT_EQ(fixture.server().request_types(),
                  (std::vector<MessageType>{HEARTBEAT_PING, HEARTBEAT_PING, LOAD_CONFIG, LOAD_CONFIG, HEARTBEAT_PING}));
    }
}

// A reply buffer that verifies but whose content table is absent.
std::string reply_without_content(vexil_ipc::Content type) {
    flatbuffers::FlatBufferBuilder builder;
    const vexil_ipc::ProtocolVersion version(21, 0, 0);
    vexil_ipc::FinishMessageDataBuffer(builder, vexil_ipc::CreateMessageData(builder, &version, 0, type, 0));
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

TEST(RequestBroker, ReplyWithoutContentIsABadReply) {
    for (const auto type : {vexil_ipc::Content_SimpleReplyData, vexil_ipc::Content_ConfigData,
                            vexil_ipc::Content_ServerStats, vexil_ipc::Content_ReadBlockData}) {
        test_support::ServerFixture fixture(test_support::with_faults(
                {FaultRule{GET_CONFIGS, 1, Fault::raw_reply, UNSET, reply_without_content(type)}}));
        RequestBroker broker;
        broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
        Message request(GET_CONFIGS, "", 0, "cfg");
        Message reply;
        try {
            broker.send_request(request, reply);
            FAIL() << "no exception for content type " << type;
        } catch (const BadReply& error) {
            EXPECT_STREQ(error.what(),
                         "Could not interpret message from server for request: GET_CONFIGS. Reply: UNSET");
        }
    }
}

TEST(RequestBroker, ReachesAServerByHostAndPort) {
    test_server::ServerOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    test_server::TestBasecallServer server(options);
    server.start();
    const std::string endpoint = server.endpoint();
    ASSERT_TRUE(endpoint.starts_with("tcp://127.0.0.1:")) << endpoint;
    RequestBroker broker;
    broker.prepare_connection(endpoint.substr(std::string("tcp://").size()), TIMEOUT_MS);
    Message request(GET_BARCODE_KITS, "", 0, "");
    Message reply;
    broker.send_request(request, reply);
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);
}

// Sends GET_INDICES to a server that never answers it and expects the time-out; returns the
// server's endpoint and how long the exchange waited.
std::pair<std::string, std::chrono::steady_clock::duration> time_out_on_silent_server() {
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{GET_INDICES, 0, Fault::silence, UNSET, ""}}));
    RequestBroker broker;
    prepare_with_short_polls(broker, fixture.endpoint());
    Message request(GET_INDICES, "", 0, "");
    Message reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(broker.send_request(request, reply), TimeoutError);
    return {fixture.endpoint(), std::chrono::steady_clock::now() - start};
}

TEST(RequestBroker, SilentServerTimesOutAfterFourPolls) {
    EXPECT_GE(time_out_on_silent_server().second, std::chrono::milliseconds(4 * SHORT_TIMEOUT_MS));
}

// A stop asked for while a reply is awaited ends the wait within a slice, however long the
// polls, and leaves the broker ready for the next exchange.
TEST(RequestBrokerStop, StopGivesUpTheAwaitedReplyAndKeepsTheBrokerUsable) {
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{GET_INDICES, 1, Fault::silence, UNSET, ""}}));
    RequestBroker broker;
    // Four polls of this would wait two minutes.
    constexpr unsigned LONG_POLL_MS = 30000;
    broker.prepare_connection(fixture.endpoint(), LONG_POLL_MS);
    auto& server = fixture.server();
    // Stop once the server holds the request, so the wait is under way.
    broker.set_stop_check([&server] { return server.request_types().back() == GET_INDICES; });
    Message request(GET_INDICES, "", 0, "");
    Message reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(broker.send_request(request, reply), RequestAbandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LONG_POLL_MS / 2));

    // The abandoned reply no longer blocks the socket.
    broker.set_stop_check({});
    Message next(GET_CONFIGS, "", 0, "");
    broker.send_request(next, reply);
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);
}

TEST(RequestBrokerStop, StoppedBrokerSendsNothingButItsPartingRequest) {
    test_support::ServerFixture fixture;
    RequestBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
    broker.set_stop_check([] { return true; });
    Message request(GET_CONFIGS, "", 0, "");
    Message reply;
    EXPECT_THROW(broker.send_request(request, reply), RequestAbandoned);
    EXPECT_FALSE(request.empty());
    // The farewell still goes out and is answered.
    Message parting(GET_BARCODE_KITS, "", 0, "");
    broker.send_parting_request(parting, reply);
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);
    EXPECT_EQ(fixture.server().request_types(), (std::vector<MessageType>{HEARTBEAT_PING, GET_BARCODE_KITS}));
}

// The parting request waits one poll, where any other exchange waits four; given up (here from
// the start), it waits for none, yet still reaches the server.
TEST(RequestBrokerStop, PartingRequestWaitsOnePollUnlessGivenUp) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        unsigned poll_ms;
        RequestBroker::StopCheck give_up;
        milliseconds at_least;
        milliseconds below;
    };
    const Case cases[] = {
            {"awaited", 1000, {}, milliseconds(1000), milliseconds(3000)},
            {"given up", 30000, [] { return true; }, milliseconds(0), milliseconds(15000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::ServerFixture fixture(
                test_support::with_faults({FaultRule{DISCONNECT, 0, Fault::silence, UNSET, ""}}));
        RequestBroker broker;
        broker.prepare_connection(fixture.endpoint(), c.poll_ms);
        Message request(DISCONNECT, "client-1", 0, "");
        Message reply;
        const auto start = std::chrono::steady_clock::now();
        if (c.give_up) {
            EXPECT_THROW(broker.send_parting_request(request, reply, c.give_up), RequestAbandoned);
        } else {
            EXPECT_THROW(broker.send_parting_request(request, reply), TimeoutError);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, c.at_least);
        EXPECT_LT(waited, c.below);
        EXPECT_TRUE(fixture.server().wait_for_requests_of(DISCONNECT, 1, milliseconds(c.poll_ms)));
    }
}

// A frame above the limit is refused by the transport unread, so the exchange times out; one
// within it arrives (here as a reply that cannot be read).
TEST(RequestBrokerReplySize, FramesAboveTheLimitNeverArrive) {
    constexpr int64_t LIMIT = 1 << 20;
    const struct {
        size_t frame_bytes;
        bool arrives;
    } cases[] = {{LIMIT / 2, true}, {LIMIT, true}, {LIMIT + 1, false}, {8 * LIMIT, false}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.frame_bytes);
        test_support::ServerFixture fixture(test_support::with_faults(
                {FaultRule{GET_CONFIGS, 1, Fault::raw_reply, UNSET, std::string(entry.frame_bytes, 'x')}}));
        RequestBroker broker;
        broker.set_max_reply_bytes(LIMIT);
        prepare_with_short_polls(broker, fixture.endpoint());
        Message request(GET_CONFIGS, "", 0, "");
        Message reply;
        if (entry.arrives) {
            EXPECT_THROW(broker.send_request(request, reply), BadReply);
        } else {
            EXPECT_THROW(broker.send_request(request, reply), TimeoutError);
        }
    }
}

TEST(RequestBrokerReplySize, LargestReplyFollowsTheBlockSize) {
    constexpr int64_t MIB = 1 << 20;
    EXPECT_EQ(largest_reply_bytes(0), 64 * MIB);
    EXPECT_EQ(largest_reply_bytes(256000), 64 * MIB + 32 * 256000);
    EXPECT_EQ(largest_reply_bytes(uint64_t{1} << 26), LARGEST_MESSAGE_BYTES);
    EXPECT_EQ(largest_reply_bytes(UINT64_MAX), LARGEST_MESSAGE_BYTES);
    // The largest block whose allowance still fits, and the first that is capped.
    constexpr uint64_t LAST_UNCAPPED = (uint64_t{1} << 26) - (uint64_t{1} << 21) - 1;
    EXPECT_EQ(largest_reply_bytes(LAST_UNCAPPED), LARGEST_MESSAGE_BYTES - 31);
    EXPECT_EQ(largest_reply_bytes(LAST_UNCAPPED + 1), LARGEST_MESSAGE_BYTES);
}

TEST(RequestBroker, ClientNotRecognisedLogsOneInfoLine) {
    test_support::ServerFixture fixture;
    RequestBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
    test_support::LogCapture capture;
    Message request(GET_FIRST_CALLED_BLOCK, "client-unknown", 0, "");
    Message reply;
    EXPECT_THROW(broker.send_request(request, reply), TimeoutError);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("info|info|"));
    EXPECT_TRUE(lines[0].ends_with("|Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart."));
}

// A broker whose clock moves only when the test moves it.
class SteppedClockBroker : public RequestBroker {
public:
    void advance(std::chrono::nanoseconds step) { m_now += step; }

protected:
    std::chrono::steady_clock::time_point now() const override { return m_now; }

private:
    std::chrono::steady_clock::time_point m_now{};
};

TEST(RequestBroker, PingsOnlyWhenQuiet) {
    test_support::ServerFixture fixture;
    SteppedClockBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);  // the probe goes out at 0
    broker.advance(std::chrono::nanoseconds(999999999));
    broker.ping_server_if_quiet("0");
    EXPECT_EQ(fixture.server().requests().size(), 1u);

    // Quiet for more than 999999999 ns: one ping, which itself ends the quiet.
    broker.advance(std::chrono::nanoseconds(1));
    broker.ping_server_if_quiet("0");
    broker.ping_server_if_quiet("0");
    EXPECT_EQ(fixture.server().request_types(), (std::vector<MessageType>{HEARTBEAT_PING, HEARTBEAT_PING}));
}

TEST(RequestBroker, ContractsOnSocketAndRequest) {
    RequestBroker unprepared;
    Message reply;
    test_support::LogCapture capture;
    EXPECT_TRUE(test_support::violates_contract([&] {
        Message request(HEARTBEAT_PING, "", 0, "");
        unprepared.send_request(request, reply);
    }));
    EXPECT_NE(capture.text().find("Contract violation. null socket\nipc_tools/request_broker:141 "
                                  "\"m_socket.get() != nullptr\""),
              std::string::npos)
            << capture.text();

    test_support::ServerFixture fixture;
    RequestBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
    EXPECT_TRUE(test_support::violates_contract([&] {
        Message empty;
        broker.send_request(empty, reply);
    }));
}

// The exchange in two halves: the reply of the request sent first, the same contracts and stop
// as a whole exchange, and no second half without a first.
TEST(RequestBroker, RequestInTwoHalves) {
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{GET_INDICES, 1, Fault::silence, UNSET, ""}}));
    RequestBroker broker;
    broker.prepare_connection(fixture.endpoint(), TIMEOUT_MS);
    Message request(GET_CONFIGS, "", 0, "");
    Message reply;
    broker.start_request(request);
    EXPECT_TRUE(request.empty());
    broker.finish_request(reply);
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);

    test_support::LogCapture capture;
    EXPECT_TRUE(test_support::violates_contract([&] { broker.finish_request(reply); }));
    // A reset forgets the request whose reply was awaited.
    Message again(GET_CONFIGS, "", 0, "");
    broker.start_request(again);
    broker.reset();
    EXPECT_TRUE(test_support::violates_contract([&] { broker.finish_request(reply); }));

    // A stop gives the awaited reply up; the broker stays usable.
    auto& server = fixture.server();
    broker.set_stop_check([&server] { return server.request_types().back() == GET_INDICES; });
    Message silent(GET_INDICES, "", 0, "");
    broker.start_request(silent);
    EXPECT_THROW(broker.finish_request(reply), RequestAbandoned);
    EXPECT_TRUE(test_support::violates_contract([&] { broker.finish_request(reply); }));
    broker.set_stop_check({});
    Message next(GET_BARCODE_KITS, "", 0, "");
    broker.send_request(next, reply);
    EXPECT_EQ(reply.get_type(), RETURN_CONFIGS);
}

TEST(RequestBroker, PollResultText) {
    int object = 0;
    zmq_pollitem_t item{&object, 3, ZMQ_POLLIN, static_cast<short>(ZMQ_POLLIN | ZMQ_POLLERR)};
    std::ostringstream pointer;
    pointer << static_cast<void*>(&object);
    EXPECT_EQ(poll_result_as_string(1, item),
              "num events: 1. zmq::pollitem_t: socket[" + pointer.str() + "], fd[3], events[1], revents[5]");
}

bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(RequestBrokerTracing, ExchangesAndTheirFailuresAreTraced) {
    trace_test::in_own_process([] {
        trace_test::LineCollector collector;
        common::diagnostics::tracing::testability::set_custom_trace_writer(collector.writer());
        common::diagnostics::tracing::testability::set_enabled_trace_domains(
                "ipc_tools::RequestBroker,hftrace::ipc_tools::RequestBroker");
        const std::string endpoint = time_out_on_silent_server().first;

        const auto lines = collector.lines();
        EXPECT_TRUE(contains_line(lines, "connecting with string: " + endpoint)) << lines.size();
        EXPECT_TRUE(contains_line(lines, "num events: 1. zmq::pollitem_t: socket["));
        EXPECT_TRUE(contains_line(lines, "HEARTBEAT_ECHO"));
        EXPECT_TRUE(contains_line(lines, "Timeout waiting for reply to request: GET_INDICES"));
    });
}

}  // namespace
}  // namespace ipc_tools
