/*
 * Drives a SeqRelay client against a test server and checks what a caller can see: results,
 * status, error text, the JSON state report and the reads handed back, next to the requests the
 * server recorded. A test sets the client up while it is disconnected, connects, passes reads,
 * ends with finish or disconnect, and then collects the completed groups. Errors come from fault
 * rules that pick a request type and its occurrence. The later tests are about threads: state
 * handlers run on a notifier thread and call back into the client, while mutex-guarded logs,
 * promises and atomics carry their findings to the test thread. Where a deadlock would show, the
 * call runs under std::async with a time limit and the process aborts when it runs out.
 */
#include "apps/seq_relay.h"

#include "client_on_server.h"
#include "common/log_capture.h"
#include "common/state_context.h"
#include "common/state_formatter.h"
#include "common/temp_dir.h"
#include "seq_relay/read_contents.h"
#include "test_server/fake_basecaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace apps {
namespace {

using brim::data_wrappers::v2::Metadata;
using test_server::Fault;
using test_server::FaultRule;
using test_server::ServerOptions;
using test_support::client_report;
using test_support::ClientOnServer;
using test_support::QUERY_TIMEOUT_MS;
using test_support::valid_read;

// Time-outs of the exchanges that are meant to time out.
constexpr uint32_t SHORT_TIMEOUT_MS = 250;

// The sequence the test server calls for samples 0, 1, 2, ... of read `tag`.
std::string expected_sequence(uint64_t tag, size_t samples) {
    // Builds the read by hand and calls it with the test server's own call_read and default
    // settings, so a comparison with the result tests the transport and not the calling. The ramp
    // counts in int16_t and so rises only as far as 32767, well above the sample counts used here.
    test_server::ReceivedRead read;
    read.read_tag = static_cast<uint32_t>(tag);
    read.samples.resize(samples);
    std::iota(read.samples.begin(), read.samples.end(), int16_t{0});
    return test_server::call_read(read, 0, samples, test_server::CallSettings{}).sequence;
}

// Statuses as a change handler saw them, waited for without sleeping.
class StatusLog {
public:
    SeqRelay::StateChangeHandler handler() {
        // Runs on the client's notifier thread while the test thread reads, so the list is touched
        // only under the mutex.
        return [this](ConnectionStatus old_status, ConnectionStatus new_status, std::string error) {
            const std::lock_guard lock(m_mutex);
            m_changes.emplace_back(old_status, new_status, std::move(error));
            m_arrived.notify_all();
        };
    }
    // The changes once one ends in `status`, or those there are after a long wait.
    std::vector<std::tuple<ConnectionStatus, ConnectionStatus, std::string>> until(ConnectionStatus status) {
        // The predicate searches the whole history, so a status that has already been logged
        // returns at once, even one from an earlier connection. A time-out is not reported as
        // such: the caller gets the shorter list and its own expectation fails.
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(m_changes.begin(), m_changes.end(),
                               [status](const auto& change) { return std::get<1>(change) == status; });
        });
        // The copy is made with the lock still held, so a change arriving later cannot alter what
        // the caller compares.
        return m_changes;
    }
    std::vector<ConnectionStatus> new_statuses(ConnectionStatus last) {
        std::vector<ConnectionStatus> statuses;
        // Keeps the second element of each change, the status entered. The chain of statuses
        // therefore starts with the first one after the initial disconnected.
        for (const auto& change : until(last)) {
            statuses.push_back(std::get<1>(change));
        }
        return statuses;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::tuple<ConnectionStatus, ConnectionStatus, std::string>> m_changes;
};

TEST(SeqRelay, NewClientHasNoConnection) {
    SeqRelay client("ipc:///nowhere/server.sock", "cfg_dna_fast", "", false);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.get_error_message(), "");

    // The outputs are filled with a marker first. A refused query has to leave them as they were,
    // which an initially empty object could not show.
    Metadata config;
    config.insert("config_name", std::string("earlier"));
    EXPECT_EQ(client.get_basecalling_config(config), Result::no_connection);
    EXPECT_EQ(config.get_as_string("config_name"), "earlier");
    std::string header = "earlier";
    EXPECT_EQ(client.get_alignment_sam_header(header), Result::no_connection);
    EXPECT_EQ(header, "earlier");
    ConnectedServerInfo info;
    EXPECT_EQ(client.get_connected_server_info(info), Result::no_connection);
    EXPECT_EQ(client.finish(0), Result::no_connection);
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    // Returns nothing to check: the point is that this call and the counters below can be used
    // before any connection exists.
    client.no_more_data();
    EXPECT_EQ(client.num_completed_reads(), 0u);
    EXPECT_EQ(client.num_buffered_samples(), 0u);

    Read read = valid_read(1, 1000);
    // A refused read stays with the caller, data included, so that it can be passed again later.
    // The same holds for a whole list, whose order is kept too.
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(test_support::samples_of(read), 1000u);
    std::vector<Read> reads;
    reads.push_back(valid_read(2, 1000));
    reads.push_back(valid_read(3, 1000));
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(test_support::tags_of(reads), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(test_support::samples_of(reads[1]), 1000u);

    // Starts with one empty group. With nothing to deliver, the call neither clears the vector nor
    // adds to it, so the size stays 1.
    std::vector<std::vector<Read>> completed(1);
    client.get_completed_reads(completed);
    EXPECT_EQ(completed.size(), 1u);

    // The defaults, and the engine's place before the first connect.
    const auto report = client_report(client);
    EXPECT_STREQ(report["status"].GetString(), "disconnected");
    EXPECT_EQ(report["priority"].GetInt(), 1);
    // This default goes to the server too: it turns up as timeout_interval=15000 in the connection
    // string of the next test.
    EXPECT_EQ(report["m_connection_timeout_ms"].GetUint(), 15000u);
    EXPECT_STREQ(report["m_address"].GetString(), "ipc:///nowhere/server.sock");
    EXPECT_STREQ(report["m_model_set"].GetString(), "cfg_dna_fast");
    EXPECT_STREQ(report["m_barcode_kits"].GetString(), "");
    EXPECT_EQ(report["m_timeout"].GetUint(), 2000u);
    EXPECT_EQ(report["m_server_file_load_timeout"].GetUint(), 180u);
    EXPECT_EQ(report["m_block_size"].GetUint(), 256000u);
    EXPECT_EQ(report["m_max_reads_queued"].GetUint(), 20u);
    EXPECT_FALSE(report["m_enable_moves"].GetBool());
    EXPECT_FALSE(report["m_pair_by_channel"].GetBool());
    // The engine is reported as the string "null" and not as a JSON null, which is why it is read
    // with GetString.
    EXPECT_STREQ(report["Client"]["client"].GetString(), "null");
}

TEST(SeqRelay, ReadsTravelToTheServerAndBack) {
    ClientOnServer server;
    auto& client = server.client;
    Metadata params;
    params.insert("client_name", std::string("road_test"));
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();
    EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
    EXPECT_EQ(client.get_error_message(), "");

    ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    EXPECT_EQ(info.client_uid, "client-1");
    EXPECT_EQ(info.server_version, "7.3.9+test");
    EXPECT_EQ(info.minimap_version, "0.4-r17");
    EXPECT_EQ(info.gpu_names, "Test GPU A|Test GPU B");
    Metadata config;
    // The entry starts as an int32_t of 7. Reading it as a bool below expects the call to have
    // replaced the old entry, its type as well as its value.
    config.insert<int32_t>("duplex", 7);
    ASSERT_EQ(client.get_basecalling_config(config), Result::success);
    EXPECT_EQ(config.get_as_string("config_name"), "cfg_dna_fast");
    EXPECT_EQ(config.get_as_string("model_version_id"), "model_dna_fast@v1.0.0");
    bool* duplex = nullptr;
    ASSERT_TRUE(config.extract("duplex", duplex) && duplex != nullptr);
    EXPECT_FALSE(*duplex);
    // Success with no alignment set up overwrites the marker with an empty header, unlike the
    // no_connection case, which leaves the marker in place.
    std::string header = "earlier";
    ASSERT_EQ(client.get_alignment_sam_header(header), Result::success);
    EXPECT_EQ(header, "");

    Read single = valid_read(1, 1000);
    ASSERT_EQ(client.pass_read(single, QUERY_TIMEOUT_MS), PassReadResult::success);
    // A successful pass takes the data out of the caller's object: the single read is left without
    // datasets and the list below is emptied.
    EXPECT_TRUE(single.get_datasets().empty());
    std::vector<Read> list;
    list.push_back(valid_read(2, 1500));
    list.push_back(valid_read(3, 2000));
    ASSERT_EQ(client.pass_reads(list, QUERY_TIMEOUT_MS), PassReadResult::success);
    EXPECT_TRUE(list.empty());
    // An argument of 0 is not a wait of no time: finish succeeds with all three reads called.
    // Compare finish(1) in FinishOutOfTimeIsNotReady, which does run out.
    ASSERT_EQ(client.finish(0), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.num_completed_reads(), 3u);

    std::vector<std::vector<Read>> completed;
    // The results are collected after the connection has ended, so completed reads must outlive
    // it.
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 3u);
    // Pairs of read tag and sample count. The index check below relies on one group for each read,
    // in the order in which they were passed.
    const std::vector<std::pair<uint64_t, size_t>> expected = {{1, 1000}, {2, 1500}, {3, 2000}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto [tag, samples] = expected[i];
        ASSERT_EQ(completed[i].size(), 1u);
        const Read& read = completed[i][0];
        EXPECT_EQ(read.get_read_tag(), tag);
        EXPECT_EQ(read.get_by_name("strand_id"), "read-" + std::to_string(tag));
        // Duration is the sample count as text, so tag 2 with 1500 samples has to answer "1500".
        EXPECT_EQ(read.get_by_name("duration"), std::to_string(samples));
        EXPECT_EQ(test_support::text_of(read.get_readholder(), dataset::sequence), expected_sequence(tag, samples));
    }
    // One string means one connection was made. It starts with the configuration name, then holds
    // key=value options, and barcode_kits is sent even when it is empty.
    EXPECT_EQ(server.connection_strings(), (std::vector<std::string>{
                                                   "cfg_dna_fast:>timeout_interval=15000>client_name=road_test"
                                                   ">barcode_kits="}));
    // The finished connection stays readable until the next connect.
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    EXPECT_EQ(info.client_uid, "client-1");
    const auto report = client_report(client);
    EXPECT_STREQ(report["Client"]["m_client_connection_state"].GetString(), "disconnected");
    // The report still describes the ended engine and its read buffer, where a client that has
    // never connected shows "null".
    EXPECT_TRUE(report["Client"].HasMember("ReadBuffer"));
}

TEST(SeqRelay, ParametersReachTheReportAndTheConnection) {
    ServerOptions options;
    options.hold_results_until_no_more_data = true;
    ClientOnServer server(options);
    auto& client = server.client;

    Metadata first;
    first.insert("client_name", std::string("params_client"));
    // The integer types matter: these time-outs are taken as uint32_t, while the sizes and counts
    // further down are taken as uint64_t. The second call below gives two of the keys in other
    // types.
    first.insert<uint32_t>("query_timeout", 1500);
    first.insert<uint32_t>("server_file_load_timeout", 40);
    first.insert<uint32_t>("connection_timeout", 9000);
    first.insert<uint32_t>("reconnect_timeout", 77);
    first.insert<uint64_t>("max_message_size", 1000);
    first.insert<uint64_t>("max_reads_queued", 5);
    first.insert<uint64_t>("max_server_read_failures", 3);
    first.insert("barcode_kits", std::string("kit_24_dual"));
    first.insert<bool>("pair_by_channel", true);
    first.insert<bool>("trim_adapters", true);
    ASSERT_EQ(client.set_params(first), Result::success);
    // A later call adds to the first; a value of another type is kept only as an option.
    Metadata second;
    second.insert<bool>("move_enabled", true);
    second.insert<int32_t>("max_reads_queued", 7);
    second.insert<int64_t>("query_timeout", 3000);
    second.insert<uint64_t>("chunk_size", 500);
    ASSERT_EQ(client.set_params(second), Result::success);

    const auto report = client_report(client);
    // Still 1500 and not 3000, since the second call gave query_timeout as an int64_t. In the same
    // way m_max_reads_queued stays 5, because the 7 came as an int32_t.
    EXPECT_EQ(report["m_timeout"].GetUint(), 1500u);
    EXPECT_EQ(report["m_server_file_load_timeout"].GetUint(), 40u);
    EXPECT_EQ(report["m_connection_timeout_ms"].GetUint(), 9000u);
    EXPECT_EQ(report["m_block_size"].GetUint(), 1000u);
    EXPECT_EQ(report["m_max_reads_queued"].GetUint(), 5u);
    EXPECT_STREQ(report["m_barcode_kits"].GetString(), "kit_24_dual");
    EXPECT_TRUE(report["m_pair_by_channel"].GetBool());
    // Comes from the second call, while the values above from the first are still there:
    // set_params merges and does not start again from the defaults.
    EXPECT_TRUE(report["m_enable_moves"].GetBool());

    ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();
    // The connection time-out travels as timeout_interval, and chunk_size, which the checks above
    // do not look for in the report, is passed on as it stands. The query time-out, block size and
    // queue limit steer the client itself and do not appear here.
    EXPECT_EQ(server.connection_strings(),
              (std::vector<std::string>{"cfg_dna_fast:>timeout_interval=9000>client_name=params_client"
                                        ">barcode_kits=kit_24_dual>trim_adapters=1>move_enabled=1"
                                        ">pair_by_channel=1>chunk_size=500"}));
    // This limit is reported by the engine under "Client", so it can be checked only after connect
    // has created one.
    EXPECT_EQ(client_report(client)["Client"]["m_max_read_failures"].GetUint(), 3u);

    // Blocks of at most 1000 samples; moves asked for.
    Read read = valid_read(1, 2500);
    ASSERT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
    ASSERT_EQ(client.finish(0), Result::success);
    // 2500 samples in blocks of at most 1000 go out as 1000, 1000 and 500: one first block and two
    // next blocks.
    EXPECT_EQ(server.requests_of(ipc_tools::PASS_FIRST_RAW_BLOCK).size(), 1u);
    EXPECT_EQ(server.requests_of(ipc_tools::PASS_NEXT_RAW_BLOCK).size(), 2u);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    // The movement data is there because move_enabled was set in the second call.
    EXPECT_TRUE(completed[0][0].get_datasets().contains(dataset::movement));
}

TEST(SeqRelay, SettingsChangeOnlyWhileDisconnected) {
    ClientOnServer server;
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::success);

    // Carries two settings that would both change the connection string, so the comparison of the
    // two strings further down would show either of them leaking through.
    Metadata late;
    late.insert("client_name", std::string("late"));
    late.insert<bool>("trim_primers", true);
    EXPECT_EQ(client.set_params(late), Result::already_connected);
    EXPECT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::already_connected);
    EXPECT_EQ(client.set_callback_function(nullptr), Result::already_connected);
    EXPECT_EQ(client.set_state_change_handler([](auto, auto, auto) {}), Result::already_connected);
    // A second connect on a live connection is refused in the same way as a setting. In the error
    // state it answers failed instead, as ErrorStatusHoldsUntilDisconnect shows.
    EXPECT_EQ(client.connect(), Result::already_connected);
    EXPECT_EQ(client_report(client)["priority"].GetInt(), 1);

    // Nothing of the refused calls reaches the next connection.
    ASSERT_EQ(client.finish(0), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.disconnect(), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    const auto strings = server.connection_strings();
    ASSERT_EQ(strings.size(), 2u);
    // Equal strings mean that neither the name "late" nor trim_primers was stored for later when
    // the call was refused.
    EXPECT_EQ(strings[1], strings[0]);
    // Medium priority, in either direction.
    EXPECT_EQ(server.requests_of(ipc_tools::CONNECT)[1].value, 1u);

    // A query time-out of 0 would fail every exchange: the whole call is refused.
    Metadata zero;
    // A valid name travels with the invalid time-out. Were the call applied key by key,
    // client_name=zero would show up in the connection string checked at the end.
    zero.insert("client_name", std::string("zero"));
    zero.insert<uint32_t>("query_timeout", 0);
    EXPECT_EQ(client.set_params(zero), Result::failed);
    EXPECT_EQ(client_report(client)["m_timeout"].GetUint(), 2000u);
    ASSERT_EQ(client.connect(), Result::success);
    EXPECT_EQ(server.connection_strings().back(), strings[0]);
}

// Sizes after which no read could pass: the whole call is refused with the reason logged, and
// nothing of it is kept.
TEST(SeqRelay, SizesThatStopEveryReadAreRefused) {
    // This client is never connected, so the address plays no part: the checks are made in
    // set_params itself.
    SeqRelay client("5555", "cfg_dna_fast", "", false);
    // Both ends of the block size range are tried on either side: 999 is refused and 1000 taken,
    // 268435456 is taken and 268435457 refused. The value 2^40 has only zeros in its low 32 bits,
    // so its full number in the message shows that it was not narrowed before the check.
    const struct {
        const char* key;
        uint64_t value;
        Result expected;
        const char* reason;
    } cases[] = {
            {"max_message_size", 0, Result::failed, "max_message_size 0 refused"},
            {"max_message_size", SeqRelay::MIN_BLOCK_SIZE - 1, Result::failed, "max_message_size 999 refused"},
            {"max_message_size", SeqRelay::MIN_BLOCK_SIZE, Result::success, ""},
            {"max_message_size", SeqRelay::MAX_BLOCK_SIZE, Result::success, ""},
            {"max_message_size", SeqRelay::MAX_BLOCK_SIZE + 1, Result::failed, "max_message_size 268435457 refused"},
            {"max_message_size", uint64_t{1} << 40, Result::failed, "max_message_size 1099511627776 refused"},
            {"max_reads_queued", 0, Result::failed, "max_reads_queued 0 refused"},
            {"max_reads_queued", 1, Result::success, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.key) + " " + std::to_string(entry.value));
        // The whole report is compared as text, so a change to anything it shows is caught and not
        // just one to the setting under test. The client carries over from case to case, so the
        // starting point has to be read anew each time.
        const std::string before = client.get_internal_state();
        Metadata params;
        params.insert("client_name", std::string("sizes"));
        params.insert<uint64_t>(entry.key, entry.value);
        // Lives for one iteration, so the single line expected below belongs to this call.
        test_support::LogCapture log;
        EXPECT_EQ(client.set_params(params), entry.expected);
        if (entry.expected == Result::failed) {
            EXPECT_EQ(client.get_internal_state(), before);
            const auto lines = log.lines();
            // One refusal gives one warning. The full text is added to the message because a wrong
            // count alone would not say what was logged.
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_TRUE(lines[0].starts_with("warning|warning|")) << lines[0];
            EXPECT_NE(lines[0].find(entry.reason), std::string::npos) << lines[0];
        } else {
            const char* const report_key =
                    std::string(entry.key) == "max_message_size" ? "m_block_size" : "m_max_reads_queued";
            EXPECT_EQ(client_report(client)[report_key].GetUint64(), entry.value);
        }
    }
}

TEST(SeqRelay, ErrorStatusHoldsUntilDisconnect) {
    // The server does not offer this configuration, so connect fails with an answer from the
    // server and not for want of a connection.
    ClientOnServer server({}, "cfg_unknown");
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::basecall_config_unavailable);
    EXPECT_EQ(client.get_status(), ConnectionStatus::error);
    // rfind with position 0 can match only at the very start, which makes this a prefix test: the
    // result's name in brackets comes first.
    EXPECT_EQ(client.get_error_message().rfind("[basecall_config_unavailable] ", 0), 0u)
            << client.get_error_message();

    Metadata params;
    params.insert("client_name", std::string("after_error"));
    // In the error state the setters answer already_connected, although nothing is connected any
    // more: they look for disconnected and nothing else. connect and finish answer failed below.
    EXPECT_EQ(client.set_params(params), Result::already_connected);
    EXPECT_EQ(client.set_priority(Read::HIGH_PRIORITY), Result::already_connected);
    EXPECT_EQ(client.connect(), Result::failed);
    EXPECT_EQ(client.finish(0), Result::failed);
    Read read = valid_read(1, 1000);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);
    EXPECT_EQ(test_support::samples_of(read), 1000u);

    // The way out of the error state: it clears the message as well as the status, and the
    // parameters refused above are then accepted.
    EXPECT_EQ(client.disconnect(), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.get_error_message(), "");
    EXPECT_EQ(client.set_params(params), Result::success);
}

TEST(SeqRelay, ConnectAnswersWithTheErrorThatEndedTheAttempt) {
    const std::string index = "/data/ref_test.fa";
    const std::string bed = "/data/regions_test.bed";
    // One failing attempt: how the server is set up, what the client asks for, and the result that
    // connect has to answer.
    struct Case {
        std::string name;
        ServerOptions options;
        std::string config = "cfg_dna_fast";
        std::vector<std::pair<std::string, std::string>> text_params;
        Result expected;
    };
    ServerOptions missing_index;
    missing_index.missing_files = {index};
    ServerOptions missing_bed;
    missing_bed.missing_files = {bed};
    ServerOptions bad_aligner;
    bad_aligner.invalid_aligner_options = {"-k 99"};
    ServerOptions endless_load;
    // Far more "still loading" replies than the client will sit through, so the load time-out set
    // below ends the attempt.
    endless_load.loading_replies = 1000000;
    // Applies the fault to the first CONNECT. The SUCCESS type and the text are the reply for
    // Fault::reply_with, which is well formed but not what CONNECT expects, hence
    // invalid_response.
    const auto connect_fault = [](Fault fault) {
        return test_support::with_faults({FaultRule{ipc_tools::CONNECT, 1, fault, ipc_tools::SUCCESS, "no"}});
    };
    const std::vector<Case> cases = {
            {"unknown configuration", {}, "cfg_unknown", {}, Result::basecall_config_unavailable},
            {"unknown barcode kit", {}, "cfg_dna_fast", {{"barcode_kits", "kit_unknown"}}, Result::barcode_kit_unavailable},
            {"missing index", missing_index, "cfg_dna_fast", {{"align_ref", index}}, Result::align_index_unavailable},
            {"missing BED file", missing_bed, "cfg_dna_fast", {{"align_ref", index}, {"bed_file", bed}},
             Result::bed_file_unavailable},
            {"invalid aligner options", bad_aligner, "cfg_dna_fast",
             {{"align_ref", index}, {"minimap_opt_string", "-k 99"}}, Result::invalid_aligner_options},
            {"endless load", endless_load, "cfg_dna_fast", {}, Result::file_load_timeout},
            {"bad request", connect_fault(Fault::bad_request), "cfg_dna_fast", {}, Result::bad_request},
            {"unreadable reply", connect_fault(Fault::short_frame), "cfg_dna_fast", {}, Result::bad_reply},
            {"reply of another type", connect_fault(Fault::reply_with), "cfg_dna_fast", {}, Result::invalid_response},
            {"silence", connect_fault(Fault::silence), "cfg_dna_fast", {}, Result::timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new server and client, so occurrence counts start again and no error
        // state is carried over.
        ClientOnServer server(c.options, c.config);
        Metadata params;
        for (const auto& [key, value] : c.text_params) {
            params.insert(key, value);
        }
        // Short polls only where they are to run out: a reply that comes gets the long ones.
        params.insert<uint32_t>("query_timeout", c.expected == Result::timed_out ? SHORT_TIMEOUT_MS : QUERY_TIMEOUT_MS);
        // Keeps the failing cases short: the endless load runs into its limit early, and a
        // reconnect time-out of 0 leaves no window in which the silent server would be tried
        // again.
        params.insert<uint32_t>("server_file_load_timeout", 1);
        params.insert<uint32_t>("reconnect_timeout", 0);
        ASSERT_EQ(server.client.set_params(params), Result::success);
        EXPECT_EQ(server.client.connect(), c.expected) << server.client.get_error_message();
        EXPECT_EQ(server.client.get_status(), ConnectionStatus::error);
        // The exact text differs from case to case, so only the opening bracket of the result's
        // name is checked.
        EXPECT_EQ(server.client.get_error_message().rfind("[", 0), 0u);
        EXPECT_EQ(server.client.disconnect(), Result::success);
        EXPECT_EQ(server.client.get_status(), ConnectionStatus::disconnected);
    }
}

// Relative index and BED file names are the caller's, from its working folder: the server, in
// a folder of its own, gets them absolute and canonical.
TEST(SeqRelay, RelativeAlignmentFilesGoOutCanonical) {
    test_support::TempDir folder;
    boost::filesystem::create_directories(folder.path() / "refs");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so it is complete before connect looks for it.
    std::ofstream(((folder.path() / "refs") / "index.fa").string()) << ">r\nACGT\n";
    std::ofstream((folder.path() / "regions.bed").string()) << "r\t0\t4\n";
    // The temporary folder may itself be reached through a symbolic link, so the expected paths
    // are built from its canonical form.
    const auto canonical = boost::filesystem::canonical(folder.path());

    ClientOnServer server;
    Metadata params;
    params.insert("align_ref", std::string("./refs/../refs/index.fa"));
    params.insert("bed_file", std::string("regions.bed"));
    ASSERT_EQ(server.client.set_params(params), Result::success);
    // The working folder belongs to the whole process, so it is changed around connect alone and
    // put back before the first assertion can leave the test. As set_params ran in the old folder,
    // the test also shows that names are resolved at connect time.
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(folder.path());
    const Result connected = server.client.connect();
    boost::filesystem::current_path(previous);
    ASSERT_EQ(connected, Result::success) << server.client.get_error_message();

    const auto strings = server.connection_strings();
    ASSERT_EQ(strings.size(), 1u);
    // "./refs/../refs/index.fa" has to arrive as refs/index.fa under the canonical folder. The
    // closing ">" makes sure that the path ends there; bed_file is checked without one, so it may
    // be the last option.
    EXPECT_NE(strings[0].find(">align_ref=" + (canonical / "refs" / "index.fa").string() + ">"), std::string::npos)
            << strings[0];
    EXPECT_NE(strings[0].find(">bed_file=" + (canonical / "regions.bed").string()), std::string::npos) << strings[0];
    EXPECT_EQ(server.client.disconnect(), Result::success);
}

// finish that runs out of time stops the client all the same: not_ready, and the read comes
// back without results.
TEST(SeqRelay, FinishOutOfTimeIsNotReady) {
    // Occurrence 0 applies the rule to every such request, where 1 or more picks out a single one.
    // The server therefore keeps saying that nothing is pending, and the read is never called.
    ClientOnServer server(test_support::with_faults(
            {FaultRule{ipc_tools::GET_FIRST_CALLED_BLOCK, 0, Fault::reply_with, ipc_tools::NONE_PENDING, ""}}));
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::success);
    Read read = valid_read(1, 1000);
    ASSERT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
    EXPECT_EQ(client.finish(1), Result::not_ready);

    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    ASSERT_EQ(completed[0].size(), 1u);
    // The read is handed back with its raw samples and without a sequence, so the caller can tell
    // it from a called one and could pass it again.
    EXPECT_FALSE(completed[0][0].get_datasets().contains(dataset::sequence));
    EXPECT_EQ(test_support::samples_of(completed[0][0]), 1000u);
    // The finish that ran out of time has already ended the connection, so there is nothing left
    // for a second one to finish.
    EXPECT_EQ(client.finish(0), Result::no_connection);
}

// The overloads with a reason say why a call did not succeed, in the terms a caller can act on,
// and leave the reason alone on success.
TEST(SeqRelay, ResultsOtherThanSuccessComeWithTheirReason) {
    // Expected both by itself, when time runs out, and as the tail of a longer reason, when the
    // connection ends in an error with the read still held.
    const std::string held_read = "1 read came back without results (1 still held when the connection ended): "
                                  "tag 1 (read-1)";
    struct Case {
        const char* name;
        std::vector<FaultRule> faults;
        // Makes the call on a client of the server and answers with its result's text.
        std::function<std::string(SeqRelay&, std::string&)> call;
        std::string result;
        testing::Matcher<std::string> reason;
    };
    // Makes a call that sets one uint32_t parameter. The makers below also return functions of a
    // client and a reason, so they can be nested: connected(settings(...)) connects first and then
    // tries the setting.
    const auto settings = [](const char* key, uint32_t value) {
        return [key, value](SeqRelay& client, std::string& reason) {
            Metadata params;
            params.insert<uint32_t>(key, value);
            return to_string(client.set_params(params, reason));
        };
    };
    const auto connected = [](auto call) {
        return [call](SeqRelay& client, std::string& reason) {
            EXPECT_EQ(client.connect(), Result::success);
            return call(client, reason);
        };
    };
    // An empty check means that connect is not given up from outside; the "connect given up" case
    // passes one that answers true at once.
    const auto connect_with_reason = [](SeqRelay::GiveUpCheck give_up) {
        return [give_up](SeqRelay& client, std::string& reason) { return to_string(client.connect(give_up, reason)); };
    };
    // One read passed, then finish.
    const auto finish_one_read = [](SeqRelay& client, std::string& reason) {
        EXPECT_EQ(client.connect(), Result::success);
        Read read = valid_read(1, 1000);
        EXPECT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
        return to_string(client.finish(1, {}, reason));
    };
    // Successful cases expect the reason to be "earlier", the value it holds before the call,
    // which shows that it was not touched. The others expect the full text, except where the
    // server's part of the message is matched by its start and end.
    const Case cases[] = {
            {"accepted setting", {}, settings("query_timeout", 500), "success", "earlier"},
            {"refused setting", {}, settings("query_timeout", 0), "failed",
             "query_timeout 0 refused: every exchange with the server would time out at once."},
            {"setting while connected", {}, connected(settings("query_timeout", 500)), "already_connected",
             "settings change only while the client is disconnected."},
            {"refused priority", {},
             [](SeqRelay& client, std::string& reason) {
                 return to_string(client.set_priority(static_cast<Read::Priority>(3), reason));
             },
             "failed", "priority 3 refused: the server knows only HIGH_PRIORITY, MEDIUM_PRIORITY and LOW_PRIORITY."},
            {"finish before connect", {},
             [](SeqRelay& client, std::string& reason) { return to_string(client.finish(0, {}, reason)); },
             "no_connection", "the client is not connected."},
            {"pass before connect", {},
             [](SeqRelay& client, std::string& reason) {
                 Read read = valid_read(1, 1000);
                 return to_string(client.pass_read(read, 0, reason));
             },
             "not_accepting_reads",
             "the client takes no reads: it is not connected, finishing, or its connection has ended."},
            {"finished", {}, finish_one_read, "success", "earlier"},
            {"read lost by the server",
             {{ipc_tools::GET_FIRST_CALLED_BLOCK, 1, Fault::lose_reads, ipc_tools::UNSET, ""}},
             finish_one_read, "not_ready",
             "1 read came back without results (1 lost by the server): tag 1 (read-1)"},
            {"out of time",
             {{ipc_tools::GET_FIRST_CALLED_BLOCK, 0, Fault::reply_with, ipc_tools::NONE_PENDING, ""}},
             finish_one_read, "not_ready", held_read},
            {"connection ended in an error",
             {{ipc_tools::PASS_FIRST_RAW_BLOCK, 1, Fault::bad_request, ipc_tools::UNSET, "no such read"}},
             finish_one_read, "failed",
             testing::AllOf(testing::StartsWith("the connection ended in an error: [bad_request] "),
                            testing::EndsWith("; " + held_read))},
            {"connected", {}, connect_with_reason({}), "success", "earlier"},
            {"connect refused by the server",
             {{ipc_tools::CONNECT, 1, Fault::bad_request, ipc_tools::UNSET, "not today"}}, connect_with_reason({}),
             "bad_request", "[bad_request] Bad request message: CONNECT. not today"},
            {"connect in the error state",
             {{ipc_tools::CONNECT, 1, Fault::bad_request, ipc_tools::UNSET, "not today"}},
             [&](SeqRelay& client, std::string& reason) {
                 // The first attempt uses up the fault, which applies to occurrence 1. The second
                 // then fails because of the client's own state, and its reason must say so and
                 // not repeat the server's refusal.
                 EXPECT_EQ(client.connect(), Result::bad_request);
                 return connect_with_reason({})(client, reason);
             },
             "failed", "the client is in the error state: disconnect first."},
            {"connect while connected", {}, connected(connect_with_reason({})), "already_connected",
             "the client is connected or connecting."},
            {"connect given up", {}, connect_with_reason([] { return true; }), "failed",
             "the connection was stopped before it was made (a disconnect, a given-up wait or the client's "
             "destruction)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, as many of the calls leave the client connected, in error or
        // finished.
        ClientOnServer server(test_support::with_faults(c.faults));
        std::string reason = "earlier";
        EXPECT_EQ(c.call(server.client, reason), c.result);
        EXPECT_THAT(reason, c.reason);
    }
}

// Global because the callback is a plain function that cannot capture anything, and atomic because
// it runs on worker threads while the test reads it.
std::atomic<int> g_callback_runs{0};

void count_callback_run() { ++g_callback_runs; }

void throwing_callback() { throw std::runtime_error("no thread for you"); }

TEST(SeqRelay, ThreadStartCallbackRunsOnEveryNewWorker) {
    ClientOnServer server;
    auto& client = server.client;
    ASSERT_EQ(client.set_callback_function(&count_callback_run), Result::success);
    g_callback_runs = 0;
    ASSERT_EQ(client.connect(), Result::success);
    // Read straight after connect without waiting, so the callback has to have run by the time
    // connect returns.
    EXPECT_EQ(g_callback_runs.load(), 1);
    ASSERT_EQ(client.disconnect(), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    EXPECT_EQ(g_callback_runs.load(), 2);
    ASSERT_EQ(client.disconnect(), Result::success);

    ASSERT_EQ(client.set_callback_function(&throwing_callback), Result::success);
    // An exception thrown on the new thread must not escape from it. It comes back as a failed
    // connect with the exception's text in the error message.
    EXPECT_EQ(client.connect(), Result::failed);
    EXPECT_NE(client.get_error_message().find("no thread for you"), std::string::npos) << client.get_error_message();
    // Still the two CONNECTs of the earlier connections: the callback runs before anything is
    // sent, so the third attempt never reached the server.
    EXPECT_EQ(server.requests_of(ipc_tools::CONNECT).size(), 2u);
}

TEST(SeqRelay, PriorityGoesToTheConnectionAndEveryRead) {
    ClientOnServer server;
    auto& client = server.client;
    ASSERT_EQ(client.set_priority(Read::LOW_PRIORITY), Result::success);
    // The server knows only the three priorities.
    EXPECT_EQ(client.set_priority(Read::INVALID_PRIORITY), Result::failed);
    // 3 lies just past LOW_PRIORITY, which the report shows as 2. The cast is needed because no
    // enumerator has that value.
    EXPECT_EQ(client.set_priority(static_cast<Read::Priority>(3)), Result::failed);
    EXPECT_EQ(client_report(client)["priority"].GetInt(), 2);

    ASSERT_EQ(client.connect(), Result::success);
    // CONNECT carries the priority reversed, low as 0.
    EXPECT_EQ(server.requests_of(ipc_tools::CONNECT).at(0).value, 0u);
    Read read = valid_read(1, 1000);
    // The read's own priority differs from the client's on purpose. It must come back as
    // LOW_PRIORITY, so the client's setting replaces it.
    read.set_priority(Read::HIGH_PRIORITY);
    ASSERT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
    ASSERT_EQ(client.finish(0), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0][0].get_priority(), Read::LOW_PRIORITY);
}

TEST(SeqRelay, StateHandlerSeesEveryChangeFromTheNextConnect) {
    ClientOnServer server;
    auto& client = server.client;
    StatusLog first;
    ASSERT_EQ(client.set_state_change_handler(first.handler()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.finish(0), Result::success);
    // Waits for the last change before counting: finish may return before the notifier has
    // delivered it.
    const auto changes = first.until(ConnectionStatus::disconnected);
    using S = ConnectionStatus;
    // The loading steps for the index and the BED file are passed through even though this client
    // has neither.
    const std::vector<S> expected = {S::preparing_connection, S::loading_config,  S::loading_alignment_index,
                                     S::loading_bed_file,     S::connecting,      S::connected,
                                     S::disconnected};
    EXPECT_EQ(first.new_statuses(S::disconnected), expected);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(std::get<0>(changes.front()), S::disconnected);
    // A change without an error still carries a text: the result's name in brackets with nothing
    // after it.
    EXPECT_EQ(std::get<2>(changes.front()), "[no_error] ");

    // A new handler serves the next connection; the first hears nothing more.
    StatusLog second;
    ASSERT_EQ(client.set_state_change_handler(second.handler()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.disconnect(), Result::success);
    EXPECT_EQ(second.new_statuses(S::disconnected), expected);
    // The log already holds a disconnected, so this returns at once. An unchanged count shows that
    // the whole second connection went to the new handler alone.
    EXPECT_EQ(first.until(S::disconnected).size(), changes.size());

    // A failed connection's error reaches the handler.
    ClientOnServer failing({}, "cfg_unknown");
    StatusLog third;
    ASSERT_EQ(failing.client.set_state_change_handler(third.handler()), Result::success);
    ASSERT_EQ(failing.client.connect(), Result::basecall_config_unavailable);
    const auto error_changes = third.until(S::error);
    ASSERT_FALSE(error_changes.empty());
    // The handler gets the same text as get_error_message, so it need not call back into the
    // client to learn what went wrong.
    EXPECT_EQ(std::get<2>(error_changes.back()), failing.client.get_error_message());
}

TEST(SeqRelay, HandlerMayCallBackWhileConnectReplacesTheEngine) {
    ClientOnServer server;
    auto& client = server.client;
    std::atomic<bool> hold_last_change{false};
    std::atomic<bool> saw_new_engine{false};
    // exchange clears the flag as it reads it, so a single disconnected change is held, the first
    // after the flag has been set. All other changes return at once.
    ASSERT_EQ(client.set_state_change_handler([&](ConnectionStatus, ConnectionStatus now, std::string) {
        if (now != ConnectionStatus::disconnected || !hold_last_change.exchange(false)) {
            return;
        }
        // The first engine's last change: calls back in until connect has put the next engine in
        // place, which happens while the first engine's notifier is still busy here. A connect
        // that destroyed the first engine with its lock held would never let these calls through.
        ConnectedServerInfo info;
        // The ended connection stays readable, so the first rounds see client-1. The loop ends
        // once the client answers from an engine with another identity.
        do {
            (void)client.get_connected_server_info(info);
            std::this_thread::yield();
        } while (info.client_uid == "client-1");
        saw_new_engine = true;
    }), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    // Set after the first connect and before finish, so the change held back is the one that ends
    // the first engine.
    hold_last_change = true;
    ASSERT_EQ(client.finish(0), Result::success);
    // Runs on its own thread so that the test can stop waiting. Returning instead of aborting
    // would not help, since the destructor of a future from std::async waits for its task.
    auto reconnect = std::async(std::launch::async, [&] { return client.connect(); });
    if (reconnect.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Deadlocked: nothing can be cleaned up any more.
        std::cerr << "connect and the state handler wait for each other\n";
        std::abort();
    }
    ASSERT_EQ(reconnect.get(), Result::success);
    EXPECT_TRUE(saw_new_engine.load());
    ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    EXPECT_EQ(info.client_uid, "client-2");
}

TEST(SeqRelay, DestroyedClientLeavesTheStateReportFirst) {
    // The server is held apart from the client here, so that the client can be destroyed while the
    // server lives on.
    test_support::ServerFixture fixture;
    auto client = std::make_unique<SeqRelay>(fixture.endpoint(), "cfg_dna_fast", "", false);
    std::mutex mutex;
    std::vector<std::string> reports;
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus now, std::string) {
        if (now == ConnectionStatus::disconnected) {
            // Runs while the client is destroyed: its engine's last change.
            auto report = common::diagnostics::state::context::request_state(common::diagnostics::state::JsonFormatter());
            const std::lock_guard lock(mutex);
            reports.push_back(std::move(report));
        }
    }), Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    // Shows that a living client does report itself under this name; without it the search for a
    // missing name at the end would prove nothing.
    EXPECT_NE(client->get_internal_state().find("\"SeqRelay\""), std::string::npos);
    client.reset();
    const std::lock_guard lock(mutex);
    // Read right after the reset with no wait, so the destructor must deliver the last change
    // before it returns.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].find("SeqRelay"), std::string::npos) << reports[0];
}

// What a state handler saw and what its own calls into the client answered, waited for
// without sleeping.
class HandlerLog {
public:
    void saw(ConnectionStatus status) {
        const std::lock_guard lock(m_mutex);
        m_statuses.push_back(status);
        m_changed.notify_all();
    }
    void answered(Result result) {
        const std::lock_guard lock(m_mutex);
        m_results.push_back(result);
        m_changed.notify_all();
    }
    // True once the handler has seen `status`, false after a long wait.
    bool wait_for_status(ConnectionStatus status) {
        std::unique_lock lock(m_mutex);
        // Looks through all the statuses seen so far, so it does not matter whether the change
        // came before or after the wait began.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(m_statuses.begin(), m_statuses.end(), status) != m_statuses.end();
        });
    }
    // The answers once there are `count`, or those there are after a long wait.
    std::vector<Result> results(size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_results.size() >= count; });
        // May hold more than `count` answers. Callers compare the whole list, so an answer too
        // many fails the test as well.
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ConnectionStatus> m_statuses;
    std::vector<Result> m_results;
};

// Destroys the client on another thread; a destructor that hangs cannot be cleaned up after.
void destroy_within_a_minute(std::unique_ptr<ClientOnServer>& server) {
    // Resets the caller's pointer through a reference, so it is null afterwards. The abort avoids
    // the future's destructor, which would wait for the hanging reset without a limit.
    auto destroyed = std::async(std::launch::async, [&server] { server.reset(); });
    if (destroyed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::cerr << "the client's destructor waits for its state handler\n";
        std::abort();
    }
    destroyed.get();
}

// A handler that keeps the client connected calls connect on the notifier thread of the
// connection that has just ended, and again on the next one's when that attempt fails, while
// the earlier handler may still be inside its connect. The client ends up connected and usable,
// the read the ended connection handed back is still there to collect, and the destructor
// refuses the handler a new connection.
TEST(SeqRelay, HandlerThatReconnectsKeepsTheClientConnected) {
    using S = ConnectionStatus;
    struct Case {
        const char* name;
        // The status on which the handler connects; on error it disconnects first. The caller
        // disconnects after the error when the handler waits for disconnected.
        S trigger;
        // CONNECTs the server refuses after the first connection.
        size_t refused_connects = 0;
    };
    // The first two cases differ in who disconnects after the error, the handler or the test. The
    // third makes the handler's connect fail three times, so that handlers of several connections
    // overlap.
    for (const Case& c : {Case{"on error: disconnect, then connect", S::error},
                          Case{"on disconnected: connect", S::disconnected},
                          Case{"on error, through refused attempts", S::error, 3}}) {
        SCOPED_TRACE(c.name);
        HandlerLog log;
        // The server refuses the first read, which ends the first connection with an error.
        auto options = test_support::with_faults(
                {FaultRule{ipc_tools::PASS_FIRST_RAW_BLOCK, 1, Fault::bad_request, ipc_tools::UNSET, "refused"}});
        // Occurrence 1 is the test's own connect, so refusals start at 2. With three of them,
        // CONNECTs 2, 3 and 4 are refused and the fifth gets through.
        for (size_t occurrence = 2; occurrence < 2 + c.refused_connects; ++occurrence) {
            options.faults.push_back(
                    FaultRule{ipc_tools::CONNECT, occurrence, Fault::bad_request, ipc_tools::UNSET, "no"});
        }
        auto server = std::make_unique<ClientOnServer>(options);
        auto& client = server->client;
        ASSERT_EQ(client.set_state_change_handler([&client, &log, trigger = c.trigger](S, S now, std::string) {
            // Logged before the trigger is looked at, so the test can wait for a status that the
            // handler does not act on.
            log.saw(now);
            if (now != trigger) {
                return;
            }
            if (now == S::error) {
                EXPECT_EQ(client.disconnect(), Result::success);
            }
            // Blocks the notifier thread of the ended connection until the new attempt is settled.
            // If that fails, the handler is called again on the new connection's notifier and
            // connects from there.
            log.answered(client.connect());
        }), Result::success);
        ASSERT_EQ(client.connect(), Result::success);
        Read refused = valid_read(1, 1000);
        ASSERT_EQ(client.pass_read(refused, QUERY_TIMEOUT_MS), PassReadResult::success);
        // Here the handler ignores the error, so the test has to move the client on. Waiting for
        // the error first makes sure that this disconnect ends the failed connection and not a
        // healthy one.
        if (c.trigger == S::disconnected) {
            ASSERT_TRUE(log.wait_for_status(S::error));
            ASSERT_EQ(client.disconnect(), Result::success);
        }
        // Refused attempts answer their own error, also once their own handler has disconnected.
        const std::vector<Result> reconnected = log.results(c.refused_connects + 1);
        std::vector<Result> expected_answers(c.refused_connects, Result::bad_request);
        expected_answers.push_back(Result::success);
        EXPECT_EQ(reconnected, expected_answers);
        EXPECT_EQ(client.get_status(), S::connected);
        ConnectedServerInfo info;
        ASSERT_EQ(client.get_connected_server_info(info), Result::success);
        // A refused CONNECT uses up no identity, so the connection that succeeds is the second one
        // even after three refusals.
        EXPECT_EQ(info.client_uid, "client-2");

        Read called = valid_read(2, 1000);
        ASSERT_EQ(client.pass_read(called, QUERY_TIMEOUT_MS), PassReadResult::success);
        // Keyed by tag, because read 1 from the ended connection and read 2 from the new one may
        // arrive in different calls and in either order.
        std::map<uint64_t, std::vector<Read>> completed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (completed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::vector<Read>> groups;
            client.get_completed_reads(groups);
            for (auto& group : groups) {
                completed[group.at(0).get_read_tag()] = std::move(group);
            }
            std::this_thread::yield();
        }
        ASSERT_EQ(completed.size(), 2u);
        // Read 1 was refused and comes back with its samples and no sequence; read 2 went through
        // the new connection and has been called.
        EXPECT_FALSE(completed[1].at(0).get_datasets().contains(dataset::sequence));
        EXPECT_EQ(test_support::samples_of(completed[1].at(0)), 1000u);
        EXPECT_EQ(test_support::text_of(completed[2].at(0).get_readholder(), dataset::sequence),
                  expected_sequence(2, 1000));

        destroy_within_a_minute(server);
        // The last change of a client being destroyed is disconnected: that handler's connect
        // is refused.
        std::vector<Result> expected = reconnected;
        if (c.trigger == S::disconnected) {
            expected.push_back(Result::failed);
        }
        // The client is gone by now, so the list is final: this also shows that no handler made a
        // connect that was not expected.
        EXPECT_EQ(log.results(expected.size()), expected);
    }
}

// The destructor stops the connection a handler is waiting in, rather than wait out its
// reconnect window.
TEST(SeqRelay, ClientDestroyedWhileItsHandlerReconnects) {
    using S = ConnectionStatus;
    HandlerLog log;
    auto server = std::make_unique<ClientOnServer>(test_support::with_faults(
            {FaultRule{ipc_tools::PASS_FIRST_RAW_BLOCK, 1, Fault::bad_request, ipc_tools::UNSET, "refused"}}));
    auto& client = server->client;
    ASSERT_EQ(client.set_state_change_handler([&client, &log](S, S now, std::string) {
        if (now == S::error) {
            // Both answers are logged, so the list shows which of the two calls was affected by
            // the destruction.
            log.answered(client.disconnect());
            log.answered(client.connect());
        }
    }), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    // No later connection gets through: the handler's connect tries for the whole window.
    server->fixture.server().add_fault(FaultRule{ipc_tools::CONNECT, 0, Fault::silence, ipc_tools::UNSET, ""});
    Read refused = valid_read(1, 1000);
    ASSERT_EQ(client.pass_read(refused, QUERY_TIMEOUT_MS), PassReadResult::success);
    // The second CONNECT is the handler's own, so from here on the handler is known to be inside
    // connect, waiting for a reply that never comes. Destroying the client earlier might miss that
    // moment.
    ASSERT_TRUE(server->fixture.server().wait_for_requests_of(ipc_tools::CONNECT, 2, std::chrono::seconds(30)));

    destroy_within_a_minute(server);
    // The disconnect went through before the destruction began; the connect was cut short by it
    // and answers failed.
    EXPECT_EQ(log.results(2), (std::vector<Result>{Result::success, Result::failed}));
}

// What a handler that keeps the client connected does on each change: on error, disconnect, then
// connect, logging connect's answer.
void stay_connected(SeqRelay& client, ConnectionStatus now, HandlerLog& log) {
    if (now == ConnectionStatus::error) {
        (void)client.disconnect();
        log.answered(client.connect());
    }
}

// Connects and passes a read that a server made to refuse the first read ends the connection with.
void connect_and_pass_refused_read(SeqRelay& client) {
    // An ASSERT in a helper leaves only the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_EQ(client.connect(), Result::success);
    Read refused = valid_read(1, 1000);
    ASSERT_EQ(client.pass_read(refused, QUERY_TIMEOUT_MS), PassReadResult::success);
}

// A handler that keeps its own bookkeeping under a lock of its own, and reconnects on error
// holding it. Its disconnect and connect let go of the connections it replaced, whose last
// handler calls wait for that lock: neither call may wait for them. Every round reconnects
// through the refused attempts, and the client is destroyed without waiting for ever.
TEST(SeqRelay, HandlerReconnectingUnderItsOwnLockNeverWaitsForAnotherHandler) {
    using S = ConnectionStatus;
    // The outcome depends on how the threads interleave, so each number of refusals is tried
    // several times, 24 rounds in all.
    constexpr size_t ROUNDS_PER_CASE = 6;
    for (size_t refused_connects = 1; refused_connects <= 4; ++refused_connects) {
        for (size_t round = 0; round < ROUNDS_PER_CASE; ++round) {
            SCOPED_TRACE(std::to_string(refused_connects) + " refused connects, round " + std::to_string(round));
            auto options = test_support::with_faults(
                    {FaultRule{ipc_tools::PASS_FIRST_RAW_BLOCK, 1, Fault::bad_request, ipc_tools::UNSET, "refused"}});
            for (size_t occurrence = 2; occurrence < 2 + refused_connects; ++occurrence) {
                options.faults.push_back(
                        FaultRule{ipc_tools::CONNECT, occurrence, Fault::bad_request, ipc_tools::UNSET, "no"});
            }
            auto server = std::make_unique<ClientOnServer>(options);
            auto& client = server->client;
            std::mutex handler_mutex;
            HandlerLog log;
            ASSERT_EQ(client.set_state_change_handler([&](S, S now, std::string) {
                // Held through the whole disconnect and connect. The replaced connection's last
                // change is delivered on another thread and stops here, so waiting for that
                // handler inside either call would be a deadlock.
                const std::lock_guard lock(handler_mutex);
                stay_connected(client, now, log);
            }), Result::success);
            ASSERT_NO_FATAL_FAILURE(connect_and_pass_refused_read(client));

            std::vector<Result> expected(refused_connects, Result::bad_request);
            expected.push_back(Result::success);
            ASSERT_EQ(log.results(expected.size()), expected);
            EXPECT_EQ(client.get_status(), S::connected);
            // The refused read comes back once, without results.
            std::vector<std::vector<Read>> completed;
            client.get_completed_reads(completed);
            // The read has crossed several replaced connections by now, and must be neither lost
            // nor handed back twice.
            ASSERT_EQ(completed.size(), 1u);
            EXPECT_EQ(test_support::tags_of(completed[0]), std::vector<uint64_t>{1});
            EXPECT_FALSE(completed[0].at(0).get_datasets().contains(dataset::sequence));
            destroy_within_a_minute(server);
        }
    }
}

// A caller may hold the lock its handler takes while it disconnects, also when the handler of a
// replaced connection is waiting for that lock.
TEST(SeqRelay, DisconnectUnderTheHandlersLockNeverWaitsForTheHandler) {
    using S = ConnectionStatus;
    auto server = std::make_unique<ClientOnServer>(test_support::with_faults(
            {FaultRule{ipc_tools::PASS_FIRST_RAW_BLOCK, 1, Fault::bad_request, ipc_tools::UNSET, "refused"}}));
    auto& client = server->client;
    std::mutex handler_mutex;
    HandlerLog log;
    std::promise<void> caller_holds_lock;
    // Opens the gate for the replaced connection's last handler call. It is made a shared_future
    // so that the handler can wait on a const object.
    const std::shared_future<void> lock_taken = caller_holds_lock.get_future().share();
    std::atomic<bool> first_disconnected{true};
    ASSERT_EQ(client.set_state_change_handler([&](S, S now, std::string) {
        // The flag lets just the first disconnected change wait, the one from the replaced
        // connection. The one that the test's own disconnect causes goes straight on to the lock.
        if (now == S::disconnected && first_disconnected.exchange(false)) {
            // The replaced connection's last change: it comes once the caller holds the lock.
            (void)lock_taken.wait_for(std::chrono::seconds(60));
        }
        const std::lock_guard lock(handler_mutex);
        stay_connected(client, now, log);
    }), Result::success);
    ASSERT_NO_FATAL_FAILURE(connect_and_pass_refused_read(client));
    // Once the handler's connect has answered, the first connection has been replaced and its last
    // handler call is either waiting at the gate or still to come.
    ASSERT_EQ(log.results(1), std::vector<Result>{Result::success});

    {
        const std::lock_guard lock(handler_mutex);
        // Opened only after the lock has been taken, so the old handler wakes up and then blocks
        // on the mutex that this thread holds.
        caller_holds_lock.set_value();
        // On another thread, so that a hang can be noticed while this one keeps the lock. The lock
        // is released at the end of the block, before the client is destroyed, so that the blocked
        // handlers can finish.
        auto disconnected = std::async(std::launch::async, [&client] { return client.disconnect(); });
        if (disconnected.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::cerr << "disconnect waits for a handler that waits for the caller's lock\n";
            std::abort();
        }
        EXPECT_EQ(disconnected.get(), Result::success);
    }
    destroy_within_a_minute(server);
}

// The thread-start callback of the test below: the second worker waits in it until released.
std::atomic<int> g_worker_starts{0};
// A pointer to the test's own promise, since a promise can be fulfilled once and the callback, a
// plain function, cannot capture one.
std::promise<void>* g_second_worker_started = nullptr;
std::shared_future<void> g_release_second_worker;

void hold_second_worker() {
    // The increment is atomic and yields the new value, so exactly one worker sees 2. The first
    // passes straight through, as would a third.
    if (++g_worker_starts == 2) {
        // Announced before the wait: the first connection's handler waits for this signal before
        // it calls connect, and the worker is released only after that call has answered.
        g_second_worker_started->set_value();
        (void)g_release_second_worker.wait_for(std::chrono::seconds(60));
    }
}

// A caller's connect whose connection has not left disconnected yet meets a connect from the
// handler of the connection before: the handler's is refused as already_connected, and the
// caller's goes on with its own connection.
TEST(SeqRelay, ConnectSettingUpIsNotReplacedByAHandlersConnect) {
    using S = ConnectionStatus;
    ClientOnServer server;
    auto& client = server.client;
    std::promise<void> second_worker_started;
    std::promise<void> release_second_worker;
    // The globals are set up before the callback is installed, so no worker can run it with a
    // promise or a count left from before.
    g_worker_starts = 0;
    g_second_worker_started = &second_worker_started;
    g_release_second_worker = release_second_worker.get_future().share();
    const std::shared_future<void> second_started = second_worker_started.get_future().share();
    std::promise<std::pair<Result, std::string>> handler_answer;
    std::atomic<bool> first_disconnected{true};
    ASSERT_EQ(client.set_callback_function(hold_second_worker), Result::success);
    ASSERT_EQ(client.set_state_change_handler([&](S, S now, std::string) {
        // Acts once, on the first connection's end. A second run would set the promises again,
        // which throws.
        if (now != S::disconnected || !first_disconnected.exchange(false)) {
            return;
        }
        (void)second_started.wait_for(std::chrono::seconds(60));
        std::string reason;
        // The second worker is held in its start callback at this point, so the other connect has
        // an engine in place whose status is still disconnected. Judging by status alone would let
        // this call replace it.
        const Result result = client.connect({}, reason);
        handler_answer.set_value({result, reason});
        // Comes after the answer has been stored, so the caller's connection cannot move on until
        // the handler's attempt has been refused.
        release_second_worker.set_value();
    }), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    ASSERT_EQ(client.finish(0), Result::success);

    std::string reason;
    // Blocks until the handler has released the worker, then finishes its own connection as if
    // nothing had happened.
    EXPECT_EQ(client.connect({}, reason), Result::success) << reason;
    const auto answer = handler_answer.get_future().get();
    EXPECT_EQ(answer.first, Result::already_connected);
    EXPECT_EQ(answer.second, "another connect is setting its connection up.");
    EXPECT_EQ(client.get_status(), S::connected);
    ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    // The second identity belongs to the caller's connect: the handler's refused attempt made no
    // connection of its own.
    EXPECT_EQ(info.client_uid, "client-2");
    EXPECT_EQ(client.disconnect(), Result::success);
}

}  // namespace
}  // namespace apps
