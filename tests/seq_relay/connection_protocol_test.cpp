/*
 * Runs the connection handshake against a test server and compares the requests it received, the
 * error state, the status and the status notifications with what each situation should give. The
 * Handshake struct ties server, recorder, connection state and protocol together: a test shapes
 * the server through its options or fault rules, makes an attempt and then reads the records. A
 * full attempt sends the probe, the configuration load and query, the optional index and BED file
 * loads, CONNECT and a state query, in that order, and a failing step ends it. The last tests call
 * the parsing and error mapping functions directly, without a server.
 */
#include "seq_relay/connection_protocol.h"

#include "common/log_capture.h"
#include "ipc_tools/server_fixture.h"
#include "reply_frames.h"
#include "state_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace seq_relay {
namespace {

using ipc_tools::MessageType;
using test_server::Fault;
using test_server::FaultRule;
using test_support::answer;
using test_support::raw;
using test_server::ServerOptions;
using namespace ipc_tools;  // message types in the request tables

// Replies are expected within this; it is only waited out when a test goes wrong. Exchanges
// meant to time out wait it out too: the probe before them must be answered, and shorter polls
// run out on a loaded machine running a sanitizer.
constexpr uint32_t TIMEOUT_MS = 1000;
// Limit for a whole file load, in seconds, while the limit above is in milliseconds and covers a
// single reply.
constexpr uint32_t LOAD_TIMEOUT_S = 30;

// Files the test server "loads" by name; they need not exist.
const std::string REFERENCE = "/data/ref_test.fa";
const std::string BED_FILE = "/data/regions_test.bed";

// The statuses a successful attempt passes through, without the initial disconnected. Both loading
// statuses for index and BED file appear even when neither file is requested. The order follows
// the numeric values of the enum, so the first n entries are what an attempt stopped at status n
// has reported; the table of failures below depends on that.
const std::vector<ClientStatus> HANDSHAKE = {
        ClientStatus::preparing_connection, ClientStatus::loading_config,   ClientStatus::loading_alignment_index,
        ClientStatus::loading_bed_file,     ClientStatus::connecting,       ClientStatus::connected,
};

// The smallest request that connects: a configuration and a client name, without files or kits.
// Tests alter the returned copy.
ConnectionInfo connection_info(const std::string& config = "cfg_dna_fast") {
    ConnectionInfo info;
    info.config = config;
    info.client_name = "test_client";
    return info;
}

// The public client puts the files and kits both in their fields and among the options, which
// carry them to the server in the connection string.
ConnectionInfo with_files(ConnectionInfo info, const std::string& minimap_options = "") {
    info.align_ref = REFERENCE;
    info.options.insert("align_ref", REFERENCE);
    info.minimap_opt_string = minimap_options;
    // An empty option string is kept out of the options, so only the field holds it and the
    // connection string gets no entry without a value.
    if (!minimap_options.empty()) {
        info.options.insert("minimap_opt_string", minimap_options);
    }
    info.bed_file = BED_FILE;
    info.options.insert("bed_file", BED_FILE);
    return info;
}

// Takes head by value, so the shared step lists passed in stay as they are and only the copy
// grows.
std::vector<MessageType> concat(std::vector<MessageType> head, const std::vector<MessageType>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The requests up to the end of each loading stage, each list extending the one before. They are
// built from one another and rely on the top to bottom initialisation of constants within one
// file, so their order must not change.
const std::vector<MessageType> CONFIG_STEPS = {HEARTBEAT_PING, LOAD_CONFIG, GET_CONFIGS};
const std::vector<MessageType> INDEX_STEPS = concat(CONFIG_STEPS, {LOAD_INDEX, GET_INDICES});
// The BED file has a load request but no query after it, unlike the configuration and the index,
// so this list grows by one entry where the others grow by two or more.
const std::vector<MessageType> BED_STEPS = concat(INDEX_STEPS, {LOAD_BED});

// A test server, a connection state with a recording handler, and the protocol under test.
struct Handshake {
    // The handler is registered before any attempt can run, so the recorder also sees the first
    // change, from disconnected to preparing_connection. The endpoint is known only once the
    // fixture exists, which is why it is passed on here in the body.
    explicit Handshake(ServerOptions options = {}, uint32_t timeout_ms = TIMEOUT_MS) : fixture(std::move(options)) {
        state.register_change_handler(recorder.handler());
        protocol.set_connection_params(fixture.endpoint(), timeout_ms);
    }

    // Null means that the attempt failed, with the reason left in protocol.error_state(). One
    // Handshake can make several attempts; the server's request record and the notifications then
    // run on across them.
    RequestBrokerAdapter* attempt(const ConnectionInfo& info, uint32_t load_timeout_s = LOAD_TIMEOUT_S) {
        return protocol.establish_server_connection(info, load_timeout_s);
    }

    std::vector<MessageType> requests() { return fixture.server().request_types(); }

    // Filters a copy of the server's record and keeps the order of arrival, so index 0 is the
    // first request of that type and back() the latest, also across several attempts.
    std::vector<test_server::RequestRecord> requests_of(MessageType type) {
        auto records = fixture.server().requests();
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [type](const auto& record) { return record.type != type; }),
                      records.end());
        return records;
    }

    // The order of these members matters: protocol is built from state and has to stay below it.
    // Destruction runs in reverse, so the protocol goes first and the server last.
    test_support::ServerFixture fixture;
    test_support::StateRecorder recorder;
    ClientConnectionState state;
    ConnectionProtocol protocol{state};
};

TEST(ConnectionProtocol, HandshakeWithoutIndexOrBedFile) {
    // Starts before the attempt so that the log lines of the handshake itself are caught.
    test_support::LogCapture capture;
    Handshake handshake;
    RequestBrokerAdapter* adapter = handshake.attempt(connection_info());
    ASSERT_NE(adapter, nullptr) << to_string(handshake.protocol.error_state());
    EXPECT_EQ(handshake.protocol.error_state(), ErrorState{});
    // Without a reference or BED file the load requests for them are skipped altogether, and
    // CONNECT follows the configuration query directly.
    EXPECT_EQ(handshake.requests(), concat(CONFIG_STEPS, {CONNECT, QUERY}));

    // The adapter is live: it reaches the server as the connected client.
    EXPECT_TRUE(adapter->ping_server_if_quiet("client-1"));

    const auto connect = handshake.requests_of(CONNECT);
    ASSERT_EQ(connect.size(), 1u);
    // The configuration name comes first, then a colon, then each option led by '>'. The time-out
    // interval is sent although the test never sets it.
    EXPECT_EQ(connect[0].text, "cfg_dna_fast:>timeout_interval=0>client_name=test_client");
    EXPECT_EQ(connect[0].value, 0u);  // low priority
    // The server hands out the client id in its CONNECTED reply, so CONNECT itself still travels
    // without one.
    EXPECT_EQ(connect[0].client_uid, "");
    EXPECT_EQ(handshake.requests_of(LOAD_CONFIG)[0].text, "cfg_dna_fast");
    EXPECT_EQ(handshake.requests_of(GET_CONFIGS)[0].text, "cfg_dna_fast");
    EXPECT_EQ(handshake.requests_of(QUERY)[0].value, static_cast<uint32_t>(QueryCode::internal_state));

    const auto details = handshake.protocol.get_config_details();
    EXPECT_EQ(details.config_name, "cfg_dna_fast");
    EXPECT_EQ(details.model_version_id, "model_dna_fast@v1.0.0");
    EXPECT_FALSE(details.duplex);
    const auto connected = handshake.protocol.get_connected_info();
    EXPECT_EQ(connected.client_uid, "client-1");
    EXPECT_EQ(connected.server_version, "7.3.9+test");
    EXPECT_EQ(connected.minimap_version, "0.4-r17");
    EXPECT_EQ(connected.gpu_names, "Test GPU A|Test GPU B");
    // No index was requested, so there is no header to report, and that is not an error.
    EXPECT_EQ(handshake.protocol.get_alignment_file_header(), "");

    EXPECT_EQ(handshake.state.get_status(), ClientStatus::connected);
    // The handler runs on a thread of its own, as the thread name checked below shows, so the test
    // waits for the expected number of notifications. The size is asserted before the loop indexes
    // into them.
    const auto notifications = handshake.recorder.wait_for(HANDSHAKE.size());
    ASSERT_EQ(notifications.size(), HANDSHAKE.size());
    // Each old status must be the new status of the notification before, beginning with
    // disconnected. A lost, repeated or reordered change breaks this chain.
    ClientStatus previous = ClientStatus::disconnected;
    for (size_t i = 0; i < HANDSHAKE.size(); ++i) {
        EXPECT_EQ(notifications[i].old_status, previous);
        EXPECT_EQ(notifications[i].new_status, HANDSHAKE[i]);
        EXPECT_EQ(notifications[i].thread_name, "conn_state_ntfy");
        previous = HANDSHAKE[i];
    }

    const std::string logged = capture.text();
    EXPECT_NE(logged.find("info|info|"), std::string::npos) << logged;
    EXPECT_NE(logged.find("|Connecting to server as 'test_client'\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("|Connected to server as 'test_client'. Connection id: client-1\n"), std::string::npos)
            << logged;
}

TEST(ConnectionProtocol, HandshakeWithIndexAndBedFile) {
    Handshake handshake;
    ASSERT_NE(handshake.attempt(with_files(connection_info("cfg_dna_duplex"), "-k 15")), nullptr)
            << to_string(handshake.protocol.error_state());
    EXPECT_EQ(handshake.requests(), concat(BED_STEPS, {CONNECT, QUERY}));
    // The load text is the reference, a colon and the minimap options in the same '>' form as in
    // CONNECT. GET_INDICES carries no name, so the protocol has to pick out its own index from the
    // list that comes back.
    EXPECT_EQ(handshake.requests_of(LOAD_INDEX)[0].text, REFERENCE + ":>minimap_opt_string=-k 15");
    EXPECT_EQ(handshake.requests_of(GET_INDICES)[0].text, "");
    EXPECT_EQ(handshake.requests_of(LOAD_BED)[0].text, BED_FILE);
    EXPECT_EQ(handshake.protocol.get_alignment_file_header(),
              "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:test_contig_1\tLN:1000000\n@SQ\tSN:test_contig_2\tLN:1000000\n");
    const auto details = handshake.protocol.get_config_details();
    EXPECT_EQ(details.config_name, "cfg_dna_duplex");
    EXPECT_EQ(details.model_version_id, "model_dna_duplex@v1.0.0");
    EXPECT_TRUE(details.duplex);
    EXPECT_EQ(handshake.recorder.statuses(HANDSHAKE.size()), HANDSHAKE);
}

// The load is asked again every 500 ms while the server is loading. The time-out is one whose
// milliseconds wrap round to 704 in 32 bits: the limit must not shrink below the three polls.
TEST(ConnectionProtocol, LoadIsPolledUntilTheServerHasLoaded) {
    ServerOptions options;
    // Three LOADING replies followed by a success make the four LOAD_CONFIG requests expected
    // below.
    options.loading_replies = 3;
    Handshake handshake(options);
    // 4294968 s are 4294968000 ms, and taking away 2^32 = 4294967296 leaves 704. Three pauses of
    // 500 ms need at least 1500 ms, so a limit cut down to 704 ms would end the attempt before the
    // load is done.
    const uint32_t wrapping_timeout_s = 4294968;
    ASSERT_NE(handshake.attempt(connection_info(), wrapping_timeout_s), nullptr)
            << to_string(handshake.protocol.error_state());
    EXPECT_EQ(handshake.requests(),
              (std::vector<MessageType>{HEARTBEAT_PING, LOAD_CONFIG, LOAD_CONFIG, LOAD_CONFIG, LOAD_CONFIG, GET_CONFIGS,
                                        CONNECT, QUERY}));
    const auto loads = handshake.requests_of(LOAD_CONFIG);
    // The gaps are measured between arrivals at the server, from the second load on. Only a lower
    // bound is checked, because a busy machine can stretch a pause.
    for (size_t i = 1; i < loads.size(); ++i) {
        EXPECT_GE(loads[i].received_at - loads[i - 1].received_at, std::chrono::milliseconds(500)) << i;
    }
}

TEST(ConnectionProtocol, LoadThatNeverFinishesTimesOut) {
    // Only the BED file load is answered with LOADING. The configuration and the index load at the
    // first request, so the limit of 0 seconds does not stop them.
    Handshake handshake(test_support::with_faults({answer(LOAD_BED, LOADING)}));
    EXPECT_EQ(handshake.attempt(with_files(connection_info()), 0), nullptr);
    EXPECT_EQ(handshake.protocol.error_state(),
              (ErrorState{ConnectionError::file_load_timeout,
                          "Server did not process load request 'LOAD_BED' for file " + BED_FILE +
                                  " within the 0s timeout. Try increasing server_file_load_timeout"}));
    // Given up at the latest after the second request.
    const auto requests = handshake.requests();
    // An assertion, since the iterator arithmetic below needs at least as many requests as
    // INDEX_STEPS has entries.
    ASSERT_GE(requests.size(), BED_STEPS.size());
    EXPECT_LE(requests.size(), BED_STEPS.size() + 1);
    EXPECT_TRUE(std::all_of(requests.begin() + INDEX_STEPS.size(), requests.end(),
                            [](MessageType type) { return type == LOAD_BED; }));
    // Giving up leaves the status at the step that failed; the protocol does not move it to error.
    EXPECT_EQ(handshake.state.get_status(), ClientStatus::loading_bed_file);
}

// One attempt that has to fail. The server options and the connection info produce the failure;
// the error, the last status and the exact list of requests describe how it must end. The name
// only labels the output of a failing row.
struct FailureCase {
    std::string name;
    ServerOptions options;
    ConnectionInfo info;
    ErrorState expected;
    ClientStatus last_status;
    std::vector<MessageType> requests;
};

// Builds the table roughly in the order of the handshake: configuration, index, BED file, CONNECT,
// state query, and finally the requests that the protocol itself cannot turn into a CONNECT.
std::vector<FailureCase> failure_cases() {
    auto faults = [](std::vector<FaultRule> rules) { return test_support::with_faults(std::move(rules)); };
    ServerOptions missing_reference;
    missing_reference.missing_files = {REFERENCE};
    ServerOptions missing_bed_file;
    missing_bed_file.missing_files = {BED_FILE};
    // The server refuses exactly this option string, so the row that uses these options has to
    // request "-k 99" as well.
    ServerOptions refused_options;
    refused_options.invalid_aligner_options = {"-k 99"};
    // Both entries carry the requested name and differ in their model. The protocol must not
    // choose one of them but report the count, hence the ":2" in the expected text.
    ServerOptions two_configurations;
    two_configurations.configs = {{"cfg_dna_fast", "model_dna_fast@v1.0.0", false, "", "", "", ""},
                                  {"cfg_dna_fast", "model_dna_fast@v2.0.0", false, "", "", "", ""}};
    // The kit is set in the field and among the options alike, as with_files does for the files.
    ConnectionInfo unknown_kit = connection_info();
    unknown_kit.barcode_kits = "kit_unknown";
    unknown_kit.options.insert("barcode_kits", std::string("kit_unknown"));
    ConnectionInfo bad_name = connection_info();
    // '>' separates the options in the connection string, so a name that contains it would be read
    // as a further option. The attempt is refused while the string is built, before CONNECT is
    // sent.
    bad_name.client_name = "name>x";
    ConnectionInfo relative_reference = connection_info();
    // The test server loads by name and accepts this path, so the index stage passes. The failure
    // comes only afterwards, when the path has to be resolved on the client's side and its
    // directory does not exist.
    relative_reference.align_ref = "missing_dir/ref_test.fa";

    const auto info = connection_info();
    const auto files = with_files(connection_info(), "-k 15");
    // Left open on purpose: each row that uses it adds the reason and the closing bracket.
    const std::string refused = "Could not register on server (connection refused";
    const auto connect_steps = concat(CONFIG_STEPS, {CONNECT});
    const auto query_steps = concat(CONFIG_STEPS, {CONNECT, QUERY});
    using E = ConnectionError;
    using S = ClientStatus;
    // An empty server column means a server without faults, so the failure then comes from the
    // request itself. In each row the request list ends with the request whose reply ended the
    // attempt, except in the last two, which stop in the protocol after the loads, at status
    // connecting but without a CONNECT. For example, a BED file refused at its load ends with
    // LOAD_BED and loading_bed_file, while the same file refused later ends with CONNECT and
    // connecting, both with bed_file_unavailable. A refusal without text keeps its code and has an
    // empty message.
    return {
            {"unknown configuration", {}, connection_info("cfg_unknown"),
             {E::basecall_config_unavailable, "Basecall configuration not found: cfg_unknown"}, S::loading_config,
             {HEARTBEAT_PING, LOAD_CONFIG}},
            {"configuration refused without text", faults({answer(LOAD_CONFIG, REQUEST_FAILED)}), info,
             {E::basecall_config_unavailable, ""}, S::loading_config, {HEARTBEAT_PING, LOAD_CONFIG}},
            {"configuration load answered oddly", faults({answer(LOAD_CONFIG, NOT_READY)}), info,
             {E::invalid_response, "Error. Load request 'LOAD_CONFIG' received an invalid reply type: NOT_READY"},
             S::loading_config, {HEARTBEAT_PING, LOAD_CONFIG}},
            {"request refused as bad", faults({{LOAD_CONFIG, 1, Fault::bad_request, UNSET, "unreadable"}}), info,
             {E::bad_request, "Bad request message: LOAD_CONFIG. unreadable"}, S::loading_config,
             {HEARTBEAT_PING, LOAD_CONFIG}},
            {"no configuration entry", faults({raw(GET_CONFIGS, test_support::config_data_frame(std::vector<test_support::ConfigEntryFields>{}))}), info,
             {E::basecall_config_unavailable,
              "got unexpected number of configs from server for config name: cfg_dna_fast :0"},
             S::loading_config, CONFIG_STEPS},
            {"no configuration list", faults({raw(GET_CONFIGS, test_support::config_data_frame(std::nullopt))}), info,
             {E::basecall_config_unavailable,
              "got unexpected number of configs from server for config name: cfg_dna_fast :0"},
             S::loading_config, CONFIG_STEPS},
            {"two configurations", two_configurations, info,
             {E::basecall_config_unavailable,
              "got unexpected number of configs from server for config name: cfg_dna_fast :2"},
             S::loading_config, CONFIG_STEPS},
            {"configuration without model",
             faults({raw(GET_CONFIGS, test_support::config_data_frame(
                                              std::vector<test_support::ConfigEntryFields>{{"cfg_dna_fast", std::nullopt, false}}))}),
             info, {E::bad_reply, "Config entry from server lacks its model version id for config name: cfg_dna_fast"},
             S::loading_config, CONFIG_STEPS},
            {"configuration details of another type", faults({answer(GET_CONFIGS, SUCCESS)}), info,
             {E::invalid_response, "Could not get details from server (invalid reply type). SUCCESS"},
             S::loading_config, CONFIG_STEPS},
            {"index refused", missing_reference, files, {E::align_index_unavailable, "Could not load file: " + REFERENCE},
             S::loading_alignment_index, concat(CONFIG_STEPS, {LOAD_INDEX})},
            {"aligner options refused", refused_options, with_files(connection_info(), "-k 99"),
             {E::invalid_aligner_options, "Invalid aligner options: -k 99"}, S::loading_alignment_index,
             concat(CONFIG_STEPS, {LOAD_INDEX})},
            {"index not listed",
             faults({raw(GET_INDICES, test_support::config_data_frame(
                     std::nullopt, std::vector<test_support::IndexEntryFields>{{"/data/other.fa", "@HD"}}))}),
             files, {E::align_index_unavailable, "Could not retrieve alignment file header for: " + REFERENCE},
             S::loading_alignment_index, INDEX_STEPS},
            {"index without header",
             faults({raw(GET_INDICES, test_support::config_data_frame(
                     std::nullopt, std::vector<test_support::IndexEntryFields>{{REFERENCE, std::nullopt}}))}),
             files, {E::bad_reply, "Alignment index from server lacks its SAM header: " + REFERENCE},
             S::loading_alignment_index, INDEX_STEPS},
            {"indices of another type", faults({answer(GET_INDICES, SUCCESS)}), files,
             {E::invalid_response, "Could not get alignment indices from server (invalid reply type). SUCCESS"},
             S::loading_alignment_index, INDEX_STEPS},
            {"BED file refused", missing_bed_file, files, {E::bed_file_unavailable, "Could not load file: " + BED_FILE},
             S::loading_bed_file, BED_STEPS},
            {"configuration not loaded at CONNECT", faults({answer(CONNECT, INVALID_CONFIG)}), info,
             {E::basecall_config_unavailable,
              refused + ", the requested basecall model set is not currently loaded \"cfg_dna_fast\")."},
             S::connecting, connect_steps},
            {"unknown barcode kit", {}, unknown_kit,
             {E::barcode_kit_unavailable, refused + " due to unsupported barcoding kit \"kit_unknown\")."},
             S::connecting, connect_steps},
            {"index refused at CONNECT", faults({answer(CONNECT, INVALID_INDEX)}), files,
             {E::align_index_unavailable,
              refused + " due to unsupported alignment index|options combination \"" + REFERENCE + "|-k 15\")."},
             S::connecting, concat(BED_STEPS, {CONNECT})},
            {"BED file refused at CONNECT", faults({answer(CONNECT, INVALID_BED)}), files,
             {E::bed_file_unavailable,
              refused + ", the requested bed file is not currently loaded \"" + BED_FILE + "\")."},
             S::connecting, concat(BED_STEPS, {CONNECT})},
            {"CONNECT answered oddly", faults({answer(CONNECT, SUCCESS)}), info,
             {E::invalid_response, "Could not register on server (invalid response)."}, S::connecting, connect_steps},
            {"CONNECTED without a key", faults({answer(CONNECT, CONNECTED, ">client_uid=client-9>server_version=1.0")}),
             info, {E::bad_reply, "Could not parse CONNECTED message data"}, S::connecting, connect_steps},
            {"CONNECTED without text", faults({answer(CONNECT, CONNECTED)}), info,
             {E::bad_reply, "Could not parse CONNECTED message data"}, S::connecting, connect_steps},
            {"state query answered oddly", faults({answer(QUERY, SUCCESS)}), info,
             {E::invalid_response, "Could not retrieve state from server, invalid reply: SUCCESS"}, S::connecting,
             query_steps},
            {"state without text", faults({answer(QUERY, RESPONSE)}), info,
             {E::bad_reply, "Could not retrieve state from server, reply without text"}, S::connecting, query_steps},
            {"client name that breaks the connection string", {}, bad_name,
             {E::failed, "Invalid character '>' in the value of 'client_name': name>x"}, S::connecting, CONFIG_STEPS},
            {"relative reference that cannot be resolved", {}, relative_reference,
             {E::failed,
              "Error while converting relative path missing_dir/ref_test.fa to file: No such file or directory"},
             S::connecting, INDEX_STEPS},
    };
}

TEST(ConnectionProtocol, RefusalsAndMisbehavingRepliesEndTheAttempt) {
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        // Each row gets a server, state and protocol of its own, so no error, status or request
        // carries over. The checks are expectations rather than assertions, so a failing row does
        // not hide those after it.
        Handshake handshake(c.options);
        EXPECT_EQ(handshake.attempt(c.info), nullptr);
        EXPECT_EQ(handshake.protocol.error_state(), c.expected);
        EXPECT_EQ(handshake.requests(), c.requests);
        EXPECT_EQ(handshake.state.get_status(), c.last_status);
        // The protocol never sets error itself: the statuses run up to the failed step.
        const size_t steps = static_cast<size_t>(c.last_status);
        // The numeric status is also the count of statuses reported so far. loading_config is 2,
        // so preparing_connection and loading_config are expected.
        const std::vector<ClientStatus> expected(HANDSHAKE.begin(), HANDSHAKE.begin() + steps);
        EXPECT_EQ(handshake.recorder.statuses(steps), expected);
        // This holds for the rows that fail at the state query too: the server has already
        // accepted the client there, yet the details are not published until the whole handshake
        // has succeeded.
        EXPECT_EQ(handshake.protocol.get_connected_info().client_uid, "");
    }
}

TEST(ConnectionProtocol, ServerStateThatIsNoJsonLeavesTheGpuNamesEmpty) {
    // A text that does not parse is tolerated, whereas a RESPONSE without any text ends the
    // attempt, as the table above has it. Only the GPU names are lost.
    Handshake handshake(test_support::with_faults({answer(QUERY, RESPONSE, "GPU list: none")}));
    ASSERT_NE(handshake.attempt(connection_info()), nullptr) << to_string(handshake.protocol.error_state());
    EXPECT_EQ(handshake.requests(), concat(CONFIG_STEPS, {CONNECT, QUERY}));
    EXPECT_EQ(handshake.protocol.get_connected_info().gpu_names, "");
    EXPECT_EQ(handshake.protocol.get_connected_info().client_uid, "client-1");
}

// A silent server ends the attempt as a time-out; the next attempt starts again from the probe,
// and what the earlier handshake learnt stays.
TEST(ConnectionProtocol, SilentServerTimesOutAndKeepsEarlierDetails) {
    // The numbers count requests of one type over the life of the server, not per attempt. The
    // second GET_CONFIGS belongs to the second attempt and the third probe to the third, so each
    // attempt after the first meets exactly one silence.
    Handshake handshake(test_support::with_faults({FaultRule{GET_CONFIGS, 2, Fault::silence, UNSET, ""},
                                                   FaultRule{HEARTBEAT_PING, 3, Fault::silence, UNSET, ""}}));
    ASSERT_NE(handshake.attempt(connection_info()), nullptr);

    EXPECT_EQ(handshake.attempt(connection_info("cfg_dna_duplex")), nullptr);
    EXPECT_EQ(handshake.protocol.error_state(),
              (ErrorState{ConnectionError::timed_out, "Timeout waiting for reply to request: GET_CONFIGS"}));
    EXPECT_EQ(handshake.state.get_status(), ClientStatus::loading_config);
    // The second configuration was loaded, but its details never arrived, so those of the first
    // handshake remain in place.
    EXPECT_EQ(handshake.protocol.get_config_details().config_name, "cfg_dna_fast");
    EXPECT_EQ(handshake.protocol.get_connected_info().client_uid, "client-1");

    // A probe without answer.
    EXPECT_EQ(handshake.attempt(connection_info()), nullptr);
    // A silent probe is reported with the address, while a later request without a reply is
    // reported with its name.
    EXPECT_EQ(handshake.protocol.error_state(),
              (ErrorState{ConnectionError::timed_out,
                          "Failed to establish connection with address: " + handshake.fixture.endpoint()}));
    EXPECT_EQ(handshake.state.get_status(), ClientStatus::preparing_connection);

    EXPECT_EQ(handshake.requests(), concat(CONFIG_STEPS, {CONNECT, QUERY, HEARTBEAT_PING, LOAD_CONFIG, GET_CONFIGS,
                                                          HEARTBEAT_PING}));
    // Six statuses of the first attempt, two of the second up to its silent GET_CONFIGS, and one
    // of the third, nine in all.
    auto expected = HANDSHAKE;
    expected.insert(expected.end(), {ClientStatus::preparing_connection, ClientStatus::loading_config,
                                     ClientStatus::preparing_connection});
    const auto notifications = handshake.recorder.wait_for(expected.size());
    ASSERT_EQ(notifications.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notifications[i].new_status, expected[i]) << i;
    }
    // The first notification of the second attempt. A new attempt goes straight from connected to
    // preparing_connection, with no disconnected in between.
    EXPECT_EQ(notifications[HANDSHAKE.size()].old_status, ClientStatus::connected);
}

TEST(ConnectionProtocol, PriorityTravelsReversedInConnect) {
    Handshake handshake;
    // Priorities 0 to 2 are sent as 2 minus the priority, so 0 becomes 2 and 2 becomes 0. A value
    // outside that range, here 5, goes out unchanged.
    const std::vector<std::pair<int32_t, uint32_t>> cases = {{0, 2}, {1, 1}, {2, 0}, {5, 5}};
    for (const auto& [priority, value] : cases) {
        auto info = connection_info();
        info.priority = priority;
        ASSERT_NE(handshake.attempt(info), nullptr);
        // All cases share one server, so the CONNECT of the current attempt is the last one
        // recorded.
        EXPECT_EQ(handshake.requests_of(CONNECT).back().value, value) << priority;
    }
}

TEST(ConnectionProtocol, DisconnectAnsweredOddlyIsOnlyLogged) {
    Handshake handshake(test_support::with_faults({answer(DISCONNECT, SUCCESS)}));
    ASSERT_NE(handshake.attempt(connection_info()), nullptr);
    // Starts only after the attempt, whose own log lines would otherwise break the count of one.
    test_support::LogCapture capture;
    handshake.protocol.disconnect_from_server();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_TRUE(lines[0].starts_with("info|info|")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("|Could not disconnect from basecall server, invalid reply: SUCCESS")) << lines[0];
    // disconnect_from_server changes neither the status nor the error state; this holds for an odd
    // reply as well as for the failed disconnect further down.
    EXPECT_EQ(handshake.state.get_status(), ClientStatus::connected);
    EXPECT_EQ(handshake.protocol.error_state(), ErrorState{});
}

// A farewell whose reply is not to be waited for ends at once, and its missing reply is no error.
TEST(ConnectionProtocol, UnawaitedFarewellIsSentWithoutAWarning) {
    // Long enough to tell waiting from not waiting: returning within half of it, 15 seconds, shows
    // that the reply was not waited for, and still leaves ample room for a slow machine.
    constexpr uint32_t LONG_TIMEOUT_MS = 30000;
    Handshake handshake(test_support::with_faults({FaultRule{DISCONNECT, 0, Fault::silence, UNSET, ""}}),
                        LONG_TIMEOUT_MS);
    ASSERT_NE(handshake.attempt(connection_info()), nullptr);
    // The check answers true, which makes the protocol send its farewell without waiting for the
    // reply.
    handshake.protocol.set_farewell_check([] { return true; });
    test_support::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    handshake.protocol.disconnect_from_server();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LONG_TIMEOUT_MS / 2));
    EXPECT_EQ(capture.text(), "");
    // The call may return before the server has recorded the message, so its arrival is waited for
    // instead of read off at once.
    EXPECT_TRUE(handshake.fixture.server().wait_for_requests_of(DISCONNECT, 1,
                                                                std::chrono::milliseconds(LONG_TIMEOUT_MS)));
}

TEST(ConnectionProtocol, DisconnectSaysGoodbyeOnceTheServerForgetsTheClient) {
    Handshake handshake;
    ASSERT_NE(handshake.attempt(connection_info()), nullptr);
    {
        // The inner scope ends this capture before the second one below begins, so the lines of
        // the two disconnects stay apart.
        test_support::LogCapture capture;
        handshake.protocol.disconnect_from_server();
        EXPECT_EQ(capture.text(), "");
    }
    const auto disconnects = handshake.requests_of(DISCONNECT);
    ASSERT_EQ(disconnects.size(), 1u);
    // The id from the CONNECTED reply now goes along with the request, which needs no text of its
    // own.
    EXPECT_EQ(disconnects[0].client_uid, "client-1");
    EXPECT_EQ(disconnects[0].value, 0u);
    EXPECT_EQ(disconnects[0].text, "");
    EXPECT_EQ(handshake.fixture.server().connected_clients(), 0u);

    // The id is no longer known: the broker reports that as a restart, on the info channel, and
    // the protocol warns.
    test_support::LogCapture capture;
    handshake.protocol.disconnect_from_server();
    const auto lines = capture.lines();
    const auto infos = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.starts_with("info|info|"); });
    EXPECT_EQ(infos, 1) << capture.text();
    EXPECT_NE(capture.text().find("warning|warning|"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("|Error disconnecting from server: [timed_out] Received CLIENT_NOT_RECOGNISED "
                                  "from server. Treating as a server restart."),
              std::string::npos)
            << capture.text();
    // The failed disconnect shows up in the log alone; the timed_out it mentions is not stored as
    // the protocol's error state.
    EXPECT_EQ(handshake.protocol.error_state(), ErrorState{});
    EXPECT_EQ(handshake.state.get_status(), ClientStatus::connected);
}

// Caller threads copy what the worker rewrites during each handshake and always see whole values.
TEST(ConnectionProtocol, DetailsAreCopiedWholeWhileTheWorkerRewritesThem) {
    Handshake handshake;
    const std::vector<std::string> configs = {"cfg_dna_fast", "cfg_dna_duplex"};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // Three separate copies, which may stem from different handshakes. Each is therefore
            // checked only against itself and never against the other two.
            const auto details = handshake.protocol.get_config_details();
            const std::string header = handshake.protocol.get_alignment_file_header();
            const auto connected = handshake.protocol.get_connected_info();
            // Name and duplex flag come from one copy and have to belong together: fast with
            // false, duplex with true. A mixed pair would mean that the copy was taken halfway
            // through a rewrite. The name is empty until the first handshake has stored its
            // details.
            const bool known = details.config_name.empty() ||
                               (details.config_name == "cfg_dna_fast" && !details.duplex) ||
                               (details.config_name == "cfg_dna_duplex" && details.duplex);
            EXPECT_TRUE(known) << details.config_name;
            EXPECT_TRUE(header.empty() || header.starts_with("@HD\t")) << header;
            EXPECT_TRUE(connected.client_uid.empty() || connected.client_uid.starts_with("client-"));
        }
    });
    // The configurations alternate, so name and duplex flag both change with each attempt and a
    // half-written value can be told from a whole one.
    for (int attempt = 0; attempt < 6; ++attempt) {
        // An expectation, not an assertion: an assertion would leave the function with the reader
        // still running, and destroying a joinable std::thread terminates the program.
        EXPECT_NE(handshake.attempt(with_files(connection_info(configs[attempt % 2]))), nullptr);
    }
    // Must come before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
}

TEST(ConnectionProtocolFunctions, GpuNamesFromTheServerState) {
    // Names come out sorted, without duplicates and joined by '|': B, A and A give "A|B". In the
    // second row a device that is no object, a numeric name and a device without a name are
    // skipped one by one, which leaves C. If the devices are not an object, or the text is no JSON
    // at all, the result is empty rather than an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
            {R"({"ServerInformation":{"CUDA Devices":{"d0":{"name":"B"},"d1":{"name":"A"},"d2":{"name":"A"}}}})",
             "A|B"},
            {R"({"ServerInformation":{"CUDA Devices":{"d0":"B","d1":{"name":7},"d2":{"name":"C"},"d3":{}}}})", "C"},
            {R"({"ServerInformation":{"CUDA Devices":{}}})", ""},
            {R"({"ServerInformation":{"Version":"1"}})", ""},
            {R"({"ServerInformation":"none"})", ""},
            {R"({"ServerInformation":{"CUDA Devices":[{"name":"A"}]}})", ""},
            {R"([{"ServerInformation":{}}])", ""},
            {R"("text")", ""},
            {"not json at all", ""},
            {"", ""},
    };
    for (const auto& [state, names] : cases) {
        ConnectedInfo info;
        // A leftover value shows that the names are always replaced, even when the state yields
        // none.
        info.gpu_names = "stale";
        add_server_state_data(info, state);
        EXPECT_EQ(info.gpu_names, names) << state;
    }
}

TEST(ConnectionProtocolFunctions, ServerInformationOfTheFullState) {
    std::string info = "untouched";
    EXPECT_TRUE(parse_info_from_full_server_state(R"({"Clients":{}, "ServerInformation" : {"Version": "1.2", "N": [1, 2]}})",
                                                  info));
    // The object is written out again rather than cut from the input: the blanks are gone and the
    // keys keep their order, with "Version" ahead of "N".
    EXPECT_EQ(info, R"({"Version":"1.2","N":[1,2]})");
    // On failure the function returns false and leaves its output argument alone, unlike
    // add_server_state_data, which clears the names.
    for (const std::string state : {R"({"Clients":{}})", "[1]", "not json", ""}) {
        info = "untouched";
        EXPECT_FALSE(parse_info_from_full_server_state(state, info)) << state;
        EXPECT_EQ(info, "untouched");
    }
}

TEST(ConnectionProtocolFunctions, StateNestedTooDeeplyCountsAsUnparsable) {
    // The root object is the first level; the arrays under "ServerInformation" add the rest.
    auto nested = [](size_t levels) {
        // The root object counts as one level, so levels - 1 arrays go inside it. The subtraction
        // is unsigned, so levels must be at least 1.
        return R"({"ServerInformation":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    std::string info;
    // 256 levels are the deepest that still parse, and 257 below are the first that do not. The
    // result holds 255 pairs of brackets, because the root object is not part of it.
    EXPECT_TRUE(parse_info_from_full_server_state(nested(256), info));
    EXPECT_EQ(info, std::string(255, '[') + std::string(255, ']'));
    // Deep enough to overflow the stack of anything that recurses once per level.
    for (const size_t levels : {size_t{257}, size_t{1000000}}) {
        info = "untouched";
        EXPECT_FALSE(parse_info_from_full_server_state(nested(levels), info)) << levels;
        EXPECT_EQ(info, "untouched");
        ConnectedInfo connected;
        connected.gpu_names = "stale";
        // The same limit applies here, with the outcome of any other unparsable state: the names
        // are emptied.
        add_server_state_data(connected, nested(levels));
        EXPECT_EQ(connected.gpu_names, "");
    }
}

TEST(ConnectionProtocolFunctions, LoadRefusalCodesFollowTheRequest) {
    using E = ConnectionError;
    // The code depends on the request as much as on the reply. INVALID_ALIGNER_OPTIONS has a code
    // of its own only for LOAD_INDEX; for LOAD_BED and LOAD_CONFIG it counts like any other
    // refusal of that file. GET_CONFIGS loads nothing and falls through to failed.
    const std::vector<std::tuple<MessageType, MessageType, E>> cases = {
            {LOAD_INDEX, INVALID_ALIGNER_OPTIONS, E::invalid_aligner_options},
            {LOAD_INDEX, REQUEST_FAILED, E::align_index_unavailable},
            {LOAD_BED, INVALID_ALIGNER_OPTIONS, E::bed_file_unavailable},
            {LOAD_BED, REQUEST_FAILED, E::bed_file_unavailable},
            {LOAD_CONFIG, INVALID_ALIGNER_OPTIONS, E::basecall_config_unavailable},
            {LOAD_CONFIG, REQUEST_FAILED, E::basecall_config_unavailable},
            {GET_CONFIGS, REQUEST_FAILED, E::failed},
    };
    for (const auto& [request, reply, code] : cases) {
        // The server's text has to pass through unchanged whichever code is chosen.
        EXPECT_EQ(create_load_request_error_state(request, reply, "as the server says"),
                  (ErrorState{code, "as the server says"}))
                << message_type_as_string(request) << " " << message_type_as_string(reply);
    }
}

}  // namespace
}  // namespace seq_relay
