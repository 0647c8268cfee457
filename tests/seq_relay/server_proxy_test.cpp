/*
 * Runs the stateless query functions for barcode kits, statistics and internal state against a
 * test server and checks both the decoded results and the exceptions they raise. Each query takes
 * an endpoint and a timeout, probes the server with a ping and then sends its one request. Fault
 * rules make the server answer a chosen request type with a prepared frame, a wrong type or
 * nothing, so the probe still succeeds and the failure falls on the query itself. The remaining
 * tests cover an endpoint nobody listens on, parallel calls, and the trace line written for a
 * wrong reply.
 */
#include "seq_relay/server_proxy.h"

#include "common/trace_test_support.h"
#include "common/trace_testability.h"
#include "ipc_tools/server_fixture.h"
#include "reply_frames.h"
#include "seq_relay/connection_protocol.h"
#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace seq_relay::server_proxy {
namespace {

using test_server::Fault;
using test_server::FaultRule;
using test_support::answer;
using test_support::raw;
using test_support::thrown_text;

// Also the polls of an exchange meant to time out: the probe before it must be answered, and
// shorter polls run out on a loaded machine running a sanitizer.
constexpr uint32_t TIMEOUT_MS = 1000;

// One barcode kit as a test wants it on the wire. An empty optional means the field is absent from
// the table, which is different from a present but empty string.
struct KitFields {
    std::optional<std::string> kit_name;
    std::optional<bool> naming_flag;
    std::optional<std::string> pattern;
};

// A RETURN_CONFIGS frame with only barcode kits; fields that are not given are left out.
std::string kits_frame(const std::vector<KitFields>& kits) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<vexil_ipc::BarcodeKitDefinition>> definitions;
    for (const auto& kit : kits) {
        // Both strings are built before the table builder below is opened, because FlatBuffers
        // does not allow a string to be created while a table is under construction.
        const auto name = test_support::optional_string(builder, kit.kit_name);
        const auto pattern = test_support::optional_string(builder, kit.pattern);
        vexil_ipc::BarcodeKitDefinitionBuilder definition(builder);
        definition.add_kit_name(name);
        definition.add_pattern(pattern);
        // Set for each kit, while the first index and the both-ends flag are never set. A decoded
        // kit therefore shows 12 here next to the defaults 0 and false.
        definition.add_last_index(12);
        // Tests whether a value was given, not whether it is true; the value itself is read by the
        // dereference.
        if (kit.naming_flag) {
            definition.add_naming_flag(*kit.naming_flag);
        }
        definitions.push_back(definition.Finish());
    }
    // The vector can only be made now that every definition is finished, since it stores their
    // offsets. The zeros are null offsets, which leave those parts of the config data out.
    const auto data = vexil_ipc::CreateConfigData(builder, 0, 0, 0, builder.CreateVector(definitions));
    return test_support::finish_frame(builder, vexil_ipc::Content_ConfigData, data.Union());
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The directory being read holds a
// descriptor of its own that is counted too, so only the difference between two calls means
// anything.
size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

TEST(ServerProxy, BarcodeKitsAreDecodedInOrder) {
    test_support::ServerFixture fixture;
    const auto kits = get_barcode_kits(fixture.endpoint(), TIMEOUT_MS);
    ASSERT_EQ(kits.size(), 2u);
    EXPECT_EQ(kits[0].kit_name, "kit_24_dual");
    EXPECT_TRUE(kits[0].both_ends);
    EXPECT_FALSE(kits[0].naming_flag);
    EXPECT_EQ(kits[0].first_index, 1);
    EXPECT_EQ(kits[0].last_index, 24);
    EXPECT_EQ(kits[0].pattern, "barcode%02i");
    EXPECT_EQ(kits[1].kit_name, "kit_96_single");
    EXPECT_FALSE(kits[1].both_ends);
    EXPECT_TRUE(kits[1].naming_flag);
    EXPECT_EQ(kits[1].last_index, 96);

    // One query costs two requests: the ping that probes the connection, then the query.
    const auto requests = fixture.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, ipc_tools::HEARTBEAT_PING);
    EXPECT_EQ(requests[1].type, ipc_tools::GET_BARCODE_KITS);
    EXPECT_EQ(requests[1].client_uid, "");
    EXPECT_EQ(requests[1].value, 0u);
    EXPECT_EQ(requests[1].text, "");
}

// Three degrees of absence: a list with no kits, config data with no list at all, and kits that
// lack some fields. The first two both decode to an empty vector; in the third, missing strings
// become empty, flags false and numbers 0.
TEST(ServerProxy, KitListsWithMissingParts) {
    test_server::ServerOptions no_kits;
    no_kits.barcode_kits.clear();
    test_support::ServerFixture empty(no_kits);
    EXPECT_TRUE(get_barcode_kits(empty.endpoint(), TIMEOUT_MS).empty());

    test_support::ServerFixture without_list(
            test_support::with_faults({raw(ipc_tools::GET_BARCODE_KITS, test_support::config_data_frame(std::nullopt))}));
    EXPECT_TRUE(get_barcode_kits(without_list.endpoint(), TIMEOUT_MS).empty());

    test_support::ServerFixture sparse(test_support::with_faults({raw(
            ipc_tools::GET_BARCODE_KITS,
            kits_frame({{"kit_a", std::nullopt, "bc%02i"}, {std::nullopt, true, std::nullopt}}))}));
    const auto kits = get_barcode_kits(sparse.endpoint(), TIMEOUT_MS);
    ASSERT_EQ(kits.size(), 2u);
    EXPECT_EQ(kits[0].kit_name, "kit_a");
    EXPECT_FALSE(kits[0].naming_flag);
    EXPECT_FALSE(kits[0].both_ends);
    EXPECT_EQ(kits[0].first_index, 0);
    EXPECT_EQ(kits[0].last_index, 12);
    EXPECT_EQ(kits[0].pattern, "bc%02i");
    EXPECT_EQ(kits[1].kit_name, "");
    EXPECT_TRUE(kits[1].naming_flag);
    EXPECT_EQ(kits[1].pattern, "");
}

TEST(ServerProxy, StatisticsTakeAbsentFieldsAsZero) {
    struct Case {
        std::vector<uint64_t> counters;
        std::optional<std::vector<std::pair<uint32_t, uint32_t>>> clients;
    };
    // The counters are given by position and may stop early: {10, 9} sets the two lifetime counts,
    // and both period counts must then read 0. The middle case includes a client with counts {0,
    // 0}, which must still be listed and keep its place between the other two.
    const std::vector<Case> cases = {
            {{10, 9}, std::nullopt},
            {{10, 9, 4, 3}, std::vector<std::pair<uint32_t, uint32_t>>{{5, 4}, {0, 0}, {7, 1}}},
            {{}, std::vector<std::pair<uint32_t, uint32_t>>{}},
    };
    for (const auto& c : cases) {
        test_support::ServerFixture fixture(
                test_support::with_faults({raw(ipc_tools::GET_STATISTICS, test_support::stats_frame(c.counters, c.clients))}));
        const Statistics stats = get_server_statistics(fixture.endpoint(), TIMEOUT_MS);
        auto counter = [&](size_t field) { return field < c.counters.size() ? c.counters[field] : 0; };
        EXPECT_EQ(stats.lifetime_reads_in, counter(0));
        EXPECT_EQ(stats.lifetime_reads_out, counter(1));
        EXPECT_EQ(stats.period_reads_in, counter(2));
        EXPECT_EQ(stats.period_reads_out, counter(3));
        // A missing client list and an empty one must look the same to the caller.
        const auto expected_clients = c.clients.value_or(std::vector<std::pair<uint32_t, uint32_t>>{});
        ASSERT_EQ(stats.clients.size(), expected_clients.size());
        for (size_t i = 0; i < expected_clients.size(); ++i) {
            EXPECT_EQ(stats.clients[i].input_read_count, expected_clients[i].first);
            EXPECT_EQ(stats.clients[i].output_read_count, expected_clients[i].second);
        }
    }
}

TEST(ServerProxy, StatisticsCountConnectedClients) {
    test_support::ServerFixture fixture;
    EXPECT_TRUE(get_server_statistics(fixture.endpoint(), TIMEOUT_MS).clients.empty());

    // The protocol object stays in scope until the test ends, so its client is still connected
    // when the second query asks for statistics.
    ClientConnectionState state;
    ConnectionProtocol protocol(state);
    protocol.set_connection_params(fixture.endpoint(), TIMEOUT_MS);
    ipc_tools::ConnectionInfo info;
    info.config = "cfg_dna_fast";
    ASSERT_NE(protocol.establish_server_connection(info, 10), nullptr);
    const Statistics stats = get_server_statistics(fixture.endpoint(), TIMEOUT_MS);
    ASSERT_EQ(stats.clients.size(), 1u);
    EXPECT_EQ(stats.clients[0].input_read_count, 0u);
}

TEST(ServerProxy, InternalStateIsTheResponseTextUpToItsFirstNul) {
    test_support::ServerFixture fixture;
    const std::string state = get_server_internal_state(fixture.endpoint(), TIMEOUT_MS);
    ipc_tools::ConnectedInfo info;
    add_server_state_data(info, state);
    EXPECT_EQ(info.gpu_names, "Test GPU A|Test GPU B");
    EXPECT_EQ(fixture.server().requests().back().type, ipc_tools::QUERY);
    EXPECT_EQ(fixture.server().requests().back().value, 1u);

    // The length is passed explicitly because a string built from the literal alone would end at
    // the NUL. The 15 bytes are 7 of JSON, the NUL and 7 more, and only the first 7 may come back.
    test_support::ServerFixture with_nul(test_support::with_faults(
            {raw(ipc_tools::QUERY, test_support::response_frame(std::string("{\"a\":1}\0trailing", 15)))}));
    EXPECT_EQ(get_server_internal_state(with_nul.endpoint(), TIMEOUT_MS), "{\"a\":1}");
}

TEST(ServerProxy, WrongRepliesRaiseInvalidResponse) {
    using ipc_tools::InvalidResponse;
    struct Case {
        FaultRule rule;
        std::function<void(const std::string&)> query;
        std::string text;
    };
    // The first three cases answer with the wrong message type, and the error names the type
    // received. The last has the right type, RESPONSE, but carries no text, so the error says that
    // instead.
    const std::vector<Case> cases = {
            {answer(ipc_tools::GET_BARCODE_KITS, ipc_tools::SUCCESS),
             [](const std::string& address) { (void)get_barcode_kits(address, TIMEOUT_MS); },
             "Could not retrieve barcode kits from server, invalid reply: SUCCESS"},
            {answer(ipc_tools::GET_STATISTICS, ipc_tools::RESPONSE, "{}"),
             [](const std::string& address) { (void)get_server_statistics(address, TIMEOUT_MS); },
             "Could not retrieve statistics from server, invalid reply: RESPONSE"},
            {answer(ipc_tools::QUERY, ipc_tools::SUCCESS),
             [](const std::string& address) { (void)get_server_internal_state(address, TIMEOUT_MS); },
             "Could not retrieve state from server, invalid reply: SUCCESS"},
            {answer(ipc_tools::QUERY, ipc_tools::RESPONSE),
             [](const std::string& address) { (void)get_server_internal_state(address, TIMEOUT_MS); },
             "Could not retrieve state from server, invalid reply: reply without text"},
    };
    // Each case gets a new server, so its rule meets the first request of that type and no state
    // carries over.
    for (const auto& c : cases) {
        test_support::ServerFixture fixture(test_support::with_faults({c.rule}));
        EXPECT_EQ(thrown_text<InvalidResponse>([&] { c.query(fixture.endpoint()); }), c.text);
    }
}

// A silent server gives TimeoutError, a rejected request BadRequest and an unreadable frame
// BadReply. These must reach the caller with their own type and text, not turned into
// InvalidResponse.
TEST(ServerProxy, TransportFailuresPassAsTheBrokersExceptions) {
    {
        test_support::ServerFixture fixture(
                test_support::with_faults({FaultRule{ipc_tools::GET_STATISTICS, 1, Fault::silence, ipc_tools::UNSET, ""}}));
        EXPECT_EQ(thrown_text<ipc_tools::TimeoutError>(
                          [&] { (void)get_server_statistics(fixture.endpoint(), TIMEOUT_MS); }),
                  "Timeout waiting for reply to request: GET_STATISTICS");
    }
    {
        test_support::ServerFixture fixture(test_support::with_faults(
                {FaultRule{ipc_tools::GET_BARCODE_KITS, 1, Fault::bad_request, ipc_tools::UNSET, "not today"}}));
        EXPECT_EQ(thrown_text<ipc_tools::BadRequest>([&] { (void)get_barcode_kits(fixture.endpoint(), TIMEOUT_MS); }),
                  "Bad request message: GET_BARCODE_KITS. not today");
    }
    {
        test_support::ServerFixture fixture(
                test_support::with_faults({FaultRule{ipc_tools::QUERY, 1, Fault::short_frame, ipc_tools::UNSET, ""}}));
        EXPECT_EQ(thrown_text<ipc_tools::BadReply>(
                          [&] { (void)get_server_internal_state(fixture.endpoint(), TIMEOUT_MS); }),
                  "Could not interpret message from server for request: QUERY. Reply: UNSET");
    }
}

TEST(ServerProxy, NothingListeningTimesOutAndLeavesNothingOpen) {
    test_support::TempDir directory;
    const std::string endpoint = test_support::ipc_endpoint(directory, "nobody.sock");
    const uint32_t timeout_ms = 20;
    // A first failure, so that whatever the process sets up once is already there.
    EXPECT_THROW((void)get_barcode_kits(endpoint, timeout_ms), ipc_tools::TimeoutError);

    const size_t before = open_descriptors();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown_text<ipc_tools::TimeoutError>([&] { (void)get_server_statistics(endpoint, timeout_ms); }),
              "Failed to establish connection with address: " + endpoint);
    // The failure must come from waiting out the timeout, not from giving up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout_ms));
    EXPECT_EQ(open_descriptors(), before);
}

// Every branch is arranged to give 2 on success: the default server has two kits, no connected
// clients (0 + 2), and a state text that is not empty. With four tasks, i % 3 runs 0, 1, 2, 0, so
// the kit query also overlaps with itself.
TEST(ServerProxy, QueriesRunInParallel) {
    test_support::ServerFixture fixture;
    std::vector<std::future<size_t>> results;
    for (int i = 0; i < 4; ++i) {
        // The async policy forces a thread per task; a deferred task would only run inside get(),
        // one after another. The fixture can be captured by reference because it is declared
        // before the futures, whose destructors wait for their tasks.
        results.push_back(std::async(std::launch::async, [&fixture, i] {
            switch (i % 3) {
            case 0:
                return get_barcode_kits(fixture.endpoint(), TIMEOUT_MS).size();
            case 1:
                return get_server_statistics(fixture.endpoint(), TIMEOUT_MS).clients.size() + 2;
            default:
                // Both values are spelled as size_t because all returns of the lambda must deduce
                // the same type.
                return get_server_internal_state(fixture.endpoint(), TIMEOUT_MS).empty() ? size_t{0} : size_t{2};
            }
        }));
    }
    // get() also rethrows whatever a query threw on its thread, which fails the test.
    for (auto& result : results) {
        EXPECT_EQ(result.get(), 2u);
    }
}

// The trace writer and domains are set through free functions rather than on an object, so the
// body runs in its own process to keep them away from other tests. They are set before the query,
// and the lines are read after it has thrown.
TEST(ServerProxyTracing, WrongStatisticsReplyIsTracedFirst) {
    trace_test::in_own_process([] {
        trace_test::LineCollector collector;
        common::diagnostics::tracing::testability::set_custom_trace_writer(collector.writer());
        common::diagnostics::tracing::testability::set_enabled_trace_domains("seq_relay::server_proxy::Trace");
        test_support::ServerFixture fixture(
                test_support::with_faults({answer(ipc_tools::GET_STATISTICS, ipc_tools::RESPONSE, "{}")}));
        EXPECT_THROW((void)get_server_statistics(fixture.endpoint(), TIMEOUT_MS), ipc_tools::InvalidResponse);

        const auto lines = collector.lines();
        // One line must hold both the function name and the error text; other lines in the domain
        // are allowed.
        const bool traced = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("get_server_statistics") != std::string::npos &&
                   line.find("Could not retrieve statistics from server, invalid reply: RESPONSE") != std::string::npos;
        });
        EXPECT_TRUE(traced) << lines.size();
    });
}

}  // namespace
}  // namespace seq_relay::server_proxy
