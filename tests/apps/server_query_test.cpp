/*
 * Runs the server queries against a test server that answers well, badly or not at all, and checks
 * result codes, outputs, reasons, log lines and trace lines. all_queries() wraps the four queries
 * in Query entries that fill the output with an earlier value, make the call and report whether
 * that value survived, so the failure tests can loop over one table. Tests of good replies call
 * the query functions directly, because success treats the outputs differently: text is replaced,
 * kits are appended, and statistics do some of both. Fault rules go into a ServerFixture when it
 * is built, and its endpoint is the address the query gets.
 */
#include "apps/server_query.h"

#include "common/log_capture.h"
#include "common/trace_test_support.h"
#include "common/trace_testability.h"
#include "ipc_tools/server_fixture.h"
#include "seq_relay/reply_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace apps::server_query {
namespace {

using test_server::Fault;
using test_server::FaultRule;
using test_support::answer;
using test_support::raw;
using test_support::ServerFixture;
using test_support::with_faults;

// Poll time where a reply is expected. The tracing test looks for this value as the literal text
// "timeout: 1000", so the two change together.
constexpr uint32_t TIMEOUT_MS = 1000;
// Poll time of the exchanges that are meant to time out; the probe before them gets four.
constexpr uint32_t SHORT_TIMEOUT_MS = 250;

// Every field in order, for comparing records and showing them.
std::string describe(const ServerStatistics& statistics) {
    // The record {1, 2, 3, 4, {{5, 6}}} becomes "1 2 3 4 | 5/6".
    std::string text;
    for (const uint64_t counter : {statistics.lifetime_reads_in, statistics.lifetime_reads_out,
                                   statistics.period_reads_in, statistics.period_reads_out}) {
        text += std::to_string(counter) + " ";
    }
    // Written even without clients, so a record with an empty client list still ends in a bar and
    // cannot be mistaken for one with clients.
    text += "|";
    for (const auto& client : statistics.client_statistics) {
        text += " " + std::to_string(client.input_read_count) + "/" + std::to_string(client.output_read_count);
    }
    return text;
}

// Six different non-zero values, so that a field that is reset, overwritten or swapped with
// another shows up in describe().
ServerStatistics earlier_statistics() {
    return {1, 2, 3, 4, {{5, 6}}};
}

// Order and repeats are kept, so comparing the names also checks how many kits there are and where
// new ones were added.
std::vector<std::string> kit_names(const std::vector<BarcodeKitDefinition>& kits) {
    std::vector<std::string> names;
    for (const auto& kit : kits) {
        names.push_back(kit.kit_name());
    }
    return names;
}

// One exported query on an output that already holds something: its result, and whether the
// output still holds exactly that. `run_saying_why` takes the query with a give-up check and a
// reason, which the others leave out.
struct Query {
    // Must equal the name of the query function: the log test expects it inside the logged line
    // and the tracing test searches the trace lines for it.
    std::string name;
    // The message type the query sends. Fault rules are bound to it, so a wrong type here would
    // leave the query facing a server without the intended fault.
    ipc_tools::MessageType request;
    std::function<std::pair<Result, bool>(const std::string& address, uint32_t timeout_ms,
                                          const GiveUpCheck& give_up, std::string& reason)>
            run_saying_why;
    // For tests that look only at the result and the output; the reason is received in a local
    // string and dropped.
    std::pair<Result, bool> run_giving_up(const std::string& address, uint32_t timeout_ms,
                                          const GiveUpCheck& give_up) const {
        std::string reason;
        return run_saying_why(address, timeout_ms, give_up, reason);
    }
    std::pair<Result, bool> run(const std::string& address, uint32_t timeout_ms) const {
        // The empty braces stand for no give-up check, so only the polls running out can end the
        // wait.
        return run_giving_up(address, timeout_ms, {});
    }
};

// Built on the first call and kept until the program ends, so the returned reference stays valid
// in every loop. A query added here is at once covered by the tests that loop over the table.
const std::vector<Query>& all_queries() {
    static const std::vector<Query> queries = {
            {"get_server_information", ipc_tools::QUERY,
             [](const std::string& address, uint32_t timeout_ms, const GiveUpCheck& give_up, std::string& reason) {
                 std::string out = "earlier";
                 const Result result = get_server_information(out, address, timeout_ms, give_up, reason);
                 // Compared only after the call has returned. False means the query touched its
                 // output, which the failure tests forbid even when the result code is right.
                 return std::make_pair(result, out == "earlier");
             }},
            {"get_server_internal_state", ipc_tools::QUERY,
             [](const std::string& address, uint32_t timeout_ms, const GiveUpCheck& give_up, std::string& reason) {
                 std::string out = "earlier";
                 const Result result = get_server_internal_state(out, address, timeout_ms, give_up, reason);
                 return std::make_pair(result, out == "earlier");
             }},
            {"get_server_statistics", ipc_tools::GET_STATISTICS,
             [](const std::string& address, uint32_t timeout_ms, const GiveUpCheck& give_up, std::string& reason) {
                 ServerStatistics out = earlier_statistics();
                 const Result result = get_server_statistics(out, address, timeout_ms, give_up, reason);
                 // The records are compared through describe(), which covers the four counters and
                 // every client pair.
                 return std::make_pair(result, describe(out) == describe(earlier_statistics()));
             }},
            {"get_barcode_kits", ipc_tools::GET_BARCODE_KITS,
             [](const std::string& address, uint32_t timeout_ms, const GiveUpCheck& give_up, std::string& reason) {
                 // One kit already in place: a failing query must neither clear the list nor add
                 // to it.
                 std::vector<BarcodeKitDefinition> out = {{"kit_earlier", 1, 2, false, false, "bc%i"}};
                 const Result result = get_barcode_kits(out, address, timeout_ms, give_up, reason);
                 return std::make_pair(result, kit_names(out) == std::vector<std::string>{"kit_earlier"});
             }},
    };
    return queries;
}

// Pairs each query with each fault, sixteen runs with a server of their own, so no fault or
// request carries over from one run to the next. The four faults map to four different results.
// With reply_with the server sends a SUCCESS message, which is not what these queries accept,
// hence invalid_response and not bad_reply.
TEST(ServerQuery, FailuresBecomeResultsAndLeaveTheOutput) {
    // The reply type and text matter only to reply_with and bad_request.
    const std::vector<std::pair<Fault, Result>> cases = {
            {Fault::silence, Result::timed_out},
            {Fault::bad_request, Result::bad_request},
            {Fault::short_frame, Result::bad_reply},
            {Fault::reply_with, Result::invalid_response},
    };
    for (const auto& query : all_queries()) {
        for (const auto& [fault, expected] : cases) {
            ServerFixture fixture(with_faults({FaultRule{query.request, 1, fault, ipc_tools::SUCCESS, "not today"}}));
            // Short polls only where they are to run out: a reply that comes gets the long ones.
            const uint32_t timeout_ms = fault == Fault::silence ? SHORT_TIMEOUT_MS : TIMEOUT_MS;
            const auto [result, unchanged] = query.run(fixture.endpoint(), timeout_ms);
            EXPECT_EQ(result, expected) << query.name;
            // The expected result is added to the message because the query name alone would not
            // tell which of the four faults was at work.
            EXPECT_TRUE(unchanged) << query.name << " " << to_string(expected);
        }
    }
}

// A query given up while the server is awaited ends at once as timed_out, however long its polls.
TEST(ServerQuery, GivenUpQueryTimesOutAtOnce) {
    // Long enough that a query which ignored the check could not finish within the time limit
    // below, a quarter of this value or 15 seconds.
    constexpr uint32_t LONG_POLL_MS = 60000;
    for (const auto& query : all_queries()) {
        ServerFixture fixture(with_faults({FaultRule{query.request, 1, Fault::silence, ipc_tools::UNSET, ""}}));
        auto& server = fixture.server();
        // True once the server has seen the request. The wait of zero makes this a question and
        // not a pause, and tying it to the request means the query is given up while it awaits the
        // reply, not before it has sent anything. The captured references are valid because the
        // server and the query outlive the call.
        const auto awaited = [&server, &query] {
            return server.wait_for_requests_of(query.request, 1, std::chrono::milliseconds(0));
        };
        // The steady clock never runs backwards, so a change of the system time cannot upset the
        // measurement.
        const auto start = std::chrono::steady_clock::now();
        const auto [result, unchanged] = query.run_giving_up(fixture.endpoint(), LONG_POLL_MS, awaited);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LONG_POLL_MS / 4)) << query.name;
        EXPECT_EQ(result, Result::timed_out) << query.name;
        EXPECT_TRUE(unchanged) << query.name;
    }
}

// The socket path lies in a temporary directory where nothing is ever bound, so each query runs
// out of time while connecting. The poll time of 20 ms keeps the waits short.
TEST(ServerQuery, NothingListeningTimesOut) {
    test_support::TempDir directory;
    const std::string endpoint = test_support::ipc_endpoint(directory, "nobody.sock");
    for (const auto& query : all_queries()) {
        const auto [result, unchanged] = query.run(endpoint, 20);
        EXPECT_EQ(result, Result::timed_out) << query.name;
        EXPECT_TRUE(unchanged) << query.name;
    }
}

// The reason for failed reaches the caller only through the log; the transport results carry
// their own meaning and log nothing.
// The reason comes with every failure; only that of failed, which the code does not explain, is
// logged.
TEST(ServerQuery, ReasonForFailedIsLoggedAsAWarning) {
    test_support::TempDir directory;
    const std::string nobody = test_support::ipc_endpoint(directory, "nobody.sock");
    // One address that is refused outright and one that is well formed but unanswered. Both must
    // give a reason, but only the first, with result failed, must also reach the log.
    const struct {
        std::string address;
        Result expected;
        std::string reason;
        bool logged;
    } cases[] = {
            // The client adds tcp:// itself.
            {"tcp://127.0.0.1:5555", Result::failed,
             "Cannot connect to server address 'tcp://127.0.0.1:5555' (ZeroMQ endpoint 'tcp://tcp://127.0.0.1:5555': "
             "Invalid argument). A server address is ipc://<path> or inproc://<name>, used as it stands, "
             "<host>:<port> for TCP (tcp:// is added), or a bare <port> on localhost.",
             true},
            {nobody, Result::timed_out, "Failed to establish connection with address: " + nobody, false},
    };
    for (const auto& query : all_queries()) {
        for (const auto& c : cases) {
            // Made anew for each run, so the lines compared below come from this one query.
            test_support::LogCapture log;
            // Text left from before must be replaced by the new reason, not kept or extended.
            std::string reason = "earlier";
            const auto [result, unchanged] = query.run_saying_why(c.address, 20, {}, reason);
            EXPECT_EQ(result, c.expected) << query.name;
            EXPECT_TRUE(unchanged) << query.name;
            EXPECT_EQ(reason, c.reason) << query.name;
            // The query name is the third part of the line and the full reason the last. The empty
            // list for the other case demands that nothing at all was logged.
            const std::vector<std::string> expected_lines =
                    c.logged ? std::vector<std::string>{"warning|warning|" + query.name + "|" + c.reason}
                             : std::vector<std::string>{};
            EXPECT_EQ(log.lines(), expected_lines) << query.name;
        }
    }
}

// The value of the ServerInformation member is returned as JSON text without the spaces and line
// breaks between its parts. Members keep the order of the document, so "z" stays ahead of "a".
// When the member occurs twice the first one counts, giving {"n":1}, and a value that is no object
// is accepted too: a string comes back with its quotes.
TEST(ServerQuery, ServerInformationIsCutCompactInDocumentOrder) {
    struct Case {
        std::string state;
        std::string information;
    };
    const std::vector<Case> cases = {
            {R"({"ServerInformation": {"a": 1, "b": [2, 3]}, "further": {"c": true}})", R"({"a":1,"b":[2,3]})"},
            {"{\n  \"Clients\": {},\n  \"ServerInformation\": {\n    \"z\": \"last\",\n    \"a\": null\n  }\n}",
             R"({"z":"last","a":null})"},
            {R"({"ServerInformation": {"n": 1}, "ServerInformation": {"n": 2}})", R"({"n":1})"},
            {R"({"ServerInformation": "text"})", R"("text")"},
    };
    for (const auto& c : cases) {
        // The state is sent as a raw response frame, so the query sees exactly this text,
        // including the repeated member.
        ServerFixture fixture(with_faults({raw(ipc_tools::QUERY, test_support::response_frame(c.state))}));
        std::string out = "earlier";
        EXPECT_EQ(get_server_information(out, fixture.endpoint(), TIMEOUT_MS), Result::success) << c.state;
        EXPECT_EQ(out, c.information);
    }

    // The test server's own document.
    ServerFixture fixture;
    std::string out;
    ASSERT_EQ(get_server_information(out, fixture.endpoint(), TIMEOUT_MS), Result::success);
    // Spaces inside strings survive the compacting, as "CUDA Devices" and "Test GPU B" show, and
    // the devices are not sorted by name.
    EXPECT_EQ(out, R"({"Version":"7.3.9+test","MinimapVersion":"0.4-r17","CUDA Devices":)"
                   R"({"cuda:0":{"name":"Test GPU B"},"cuda:1":{"name":"Test GPU A"}}})");
}

// These replies arrive intact, so the result is failed and not one of the transport results. The
// member has to sit at the top level of an object, which rules out the array case, and text after
// the closing brace spoils a document even though the member was already complete.
TEST(ServerQuery, ServerInformationFailsWithoutItsMember) {
    const std::vector<std::string> states = {
            R"({"Clients": {}})",
            R"([{"ServerInformation": {}}])",
            "not json",
            R"({"ServerInformation": {}} trailing)",
            "",
            // Too deeply nested to be read safely.
            R"({"ServerInformation":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    for (const auto& state : states) {
        ServerFixture fixture(with_faults({raw(ipc_tools::QUERY, test_support::response_frame(state))}));
        std::string out = "earlier";
        // Cut to 40 characters because the deeply nested state is more than 200000 characters
        // long.
        EXPECT_EQ(get_server_information(out, fixture.endpoint(), TIMEOUT_MS), Result::failed) << state.substr(0, 40);
        EXPECT_EQ(out, "earlier");
    }
}

// Unlike the information query, this one neither parses out a member nor compacts: the odd spaces,
// the line break and the tab must all come back.
TEST(ServerQuery, InternalStateIsTheDocumentAsSent) {
    const std::string state = "{ \"ServerInformation\" : {},\n\t\"Clients\": {} }";
    ServerFixture fixture(with_faults({raw(ipc_tools::QUERY, test_support::response_frame(state))}));
    std::string out = "earlier";
    EXPECT_EQ(get_server_internal_state(out, fixture.endpoint(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(out, state);
}

// A success replaces the four counters but adds the clients behind those already held. A caller
// that wants only the current clients therefore has to pass a record with an empty client list.
TEST(ServerQuery, StatisticsOverwriteCountersAndAppendClients) {
    ServerFixture fixture(with_faults({raw(
            ipc_tools::GET_STATISTICS,
            test_support::stats_frame({10, 9, 4, 3}, std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}, {0, 2}}))}));
    ServerStatistics out = earlier_statistics();
    ASSERT_EQ(get_server_statistics(out, fixture.endpoint(), TIMEOUT_MS), Result::success);
    // The counters 1 2 3 4 are gone, while the earlier client 5/6 stays in front of the two new
    // ones.
    EXPECT_EQ(describe(out), "10 9 4 3 | 5/6 7/1 0/2");

    // A reply with a single counter and no client list. The counters it lacks become 0 and do not
    // keep 9, 4 and 3 from the previous call, while the clients stay as they were.
    ServerFixture without_clients(
            with_faults({raw(ipc_tools::GET_STATISTICS, test_support::stats_frame({8}, std::nullopt))}));
    ASSERT_EQ(get_server_statistics(out, without_clients.endpoint(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(describe(out), "8 0 0 0 | 5/6 7/1 0/2");
}

// The second call goes into the same list, so the server's two kits appear twice and in the same
// order, with nothing merged or replaced.
TEST(ServerQuery, BarcodeKitsAreAppendedInTheServersOrder) {
    ServerFixture fixture;
    std::vector<BarcodeKitDefinition> kits;
    ASSERT_EQ(get_barcode_kits(kits, fixture.endpoint(), TIMEOUT_MS), Result::success);
    ASSERT_EQ(get_barcode_kits(kits, fixture.endpoint(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(kit_names(kits),
              (std::vector<std::string>{"kit_24_dual", "kit_96_single", "kit_24_dual", "kit_96_single"}));
    // The test server's kits: both ends without the naming flag, and the reverse.
    EXPECT_TRUE(kits[0].is_both_ends());
    EXPECT_EQ(kits[0].first_index(), 1);
    EXPECT_EQ(kits[0].last_index(), 24);
    EXPECT_EQ(kits[0].generate_barcode_name(12, 0), "barcode12");
    EXPECT_FALSE(kits[1].is_both_ends());
    EXPECT_EQ(kits[1].last_index(), 96);
    // The same arguments as for the first kit, but here the naming flag is set and the name gains
    // a trailing "a".
    EXPECT_EQ(kits[1].generate_barcode_name(12, 0), "barcode12a");
}

TEST(ServerQueryTracing, QueriesTraceTheirAddressAndTimeout) {
    // The trace writer and the enabled domains are set and not put back, so the body runs in a
    // process of its own to keep them from other tests.
    trace_test::in_own_process([] {
        trace_test::LineCollector collector;
        // Set before the first query runs, since the collector can only hold lines written after
        // this point. It is declared first and so outlives the fixture and the queries.
        common::diagnostics::tracing::testability::set_custom_trace_writer(collector.writer());
        common::diagnostics::tracing::testability::set_enabled_trace_domains("apps::server_query::Trace");
        ServerFixture fixture(with_faults({answer(ipc_tools::GET_STATISTICS, ipc_tools::RESPONSE, "{}")}));
        // The results are ignored: address and timeout have to be traced whatever the query
        // returns.
        for (const auto& query : all_queries()) {
            (void)query.run(fixture.endpoint(), TIMEOUT_MS);
        }

        const auto lines = collector.lines();
        // Both texts must stand in the same line, so the address traced by one query cannot pass
        // for that of another.
        auto traced = [&](const std::string& function, const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(function) != std::string::npos && line.find(text) != std::string::npos;
            });
        };
        for (const auto& query : all_queries()) {
            EXPECT_TRUE(traced(query.name, "address: " + fixture.endpoint())) << query.name;
            EXPECT_TRUE(traced(query.name, "timeout: 1000")) << query.name;
        }
    });
}

}  // namespace
}  // namespace apps::server_query
