// The exported client's handling of reads: the read check and its texts, reads given back on
// every path that does not queue them, completed reads grouped by tag, and SAM lines of called
// reads.
#include "apps/seq_relay.h"

#include "client_on_server.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace apps {
namespace {

using brim::data_wrappers::v2::Metadata;
using test_server::Fault;
using test_server::FaultRule;
using test_server::ServerOptions;
using test_support::ClientOnServer;
using test_support::QUERY_TIMEOUT_MS;
using test_support::samples_of;
using test_support::tags_of;
using test_support::valid_read;
using testing::HasSubstr;
using testing::StartsWith;

const char* const PASS_READ_FUNCTION = "apps::PassReadResult apps::SeqRelayImpl::pass_read(interfaces::ReadHolder&, uint32_t)";
const char* const PASS_READS_FUNCTION =
        "apps::PassReadResult apps::SeqRelayImpl::pass_reads(interfaces::ReadList&, uint32_t)";

// The reads that reached the server, as raw blocks or in batches.
size_t reads_sent(ClientOnServer& server) {
    return server.requests_of(ipc_tools::PASS_FIRST_RAW_BLOCK).size() +
           server.requests_of(ipc_tools::PASS_READ_BATCH).size();
}

TEST(SeqRelayReads, ReadCheckNamesEveryMissingPart) {
    struct Case {
        std::string name;
        std::vector<std::string> removed_keys;
        bool remove_raw_data;
        bool duplex;
        std::string message;
    };
    const std::string prefix = "Missing data in ReadHolder object:";
    const std::vector<Case> cases = {
            {"raw data", {}, true, false, prefix + " raw_data dataset not found."},
            {"read id", {"read_id"}, false, false, prefix + " read_id metadata field not found."},
            {"daq offset", {"daq_offset"}, false, false, prefix + " daq_offset field not found."},
            {"daq scaling", {"daq_scaling"}, false, false, prefix + " daq_scaling metadata field not found."},
            {"sampling rate", {"sampling_rate"}, false, false, prefix + " sampling_rate metadata field not found."},
            {"start and mux, not duplex", {"start_time", "mux"}, false, false,
             prefix + " start_time metadata field not found."},
            {"start and mux, duplex", {"start_time", "mux"}, false, true,
             prefix + " start_time metadata field not found. mux metadata field not found."},
            {"all duplex keys", {"channel", "mux", "run_id"}, false, true,
             prefix + " channel metadata field not found. mux metadata field not found. run_id metadata field not "
                      "found."},
            {"everything", {"read_id", "daq_offset", "daq_scaling", "sampling_rate", "start_time"}, true, false,
             prefix + " raw_data dataset not found. read_id metadata field not found. daq_offset field not found."
                      " daq_scaling metadata field not found. sampling_rate metadata field not found. start_time "
                      "metadata field not found."},
    };
    // The duplex flag comes from the server's configuration at connect.
    ClientOnServer simplex;
    ClientOnServer duplex({}, "cfg_dna_duplex");
    ASSERT_EQ(duplex.client.connect(), Result::success);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read read = valid_read(1, 1000);
        read.get_metadata().insert<int32_t>("channel", 12);
        read.get_metadata().insert<uint32_t>("mux", 2);
        read.get_metadata().insert("run_id", std::string("run_test"));
        for (const auto& key : c.removed_keys) {
            read.get_metadata().remove(key);
        }
        if (c.remove_raw_data) {
            read.get_datasets().erase(dataset::raw_data);
        }
        std::string message = "earlier";
        EXPECT_FALSE((c.duplex ? duplex : simplex).client.validate_read(read, message));
        EXPECT_EQ(message, c.message);
    }

    std::string message = "earlier";
    Read read = valid_read(1, 1000);
    EXPECT_TRUE(simplex.client.validate_read(read, message));
    EXPECT_FALSE(duplex.client.validate_read(read, message));
    message = "earlier";
    // Only presence counts, except for the read id, which becomes the strand id.
    read.get_metadata().insert<int32_t>("start_time", 5);
    EXPECT_TRUE(simplex.client.validate_read(read, message));
    read.get_metadata().insert<int64_t>("read_id", 5);
    EXPECT_FALSE(simplex.client.validate_read(read, message));
    EXPECT_EQ(message, prefix + " read_id metadata field is not text.");
}

// The read id names the read's SAM line. What would shift its columns, split it, make it read as
// a header line or what SAM readers refuse is refused when the read is passed; everything else is
// taken, and samtools gives each accepted id back as the name of its line.
TEST(SeqRelayReads, ReadIdsMustBeAbleToNameASamLine) {
    struct Case {
        std::string read_id;
        std::string refusal;  // empty: accepted
    };
    const std::string prefix = "Missing data in ReadHolder object: read_id metadata field cannot be a SAM read name: ";
    const std::vector<Case> cases = {
            {"", prefix + "it is empty."},
            {"tab\there", prefix + "it holds the control character 0x09 at position 3."},
            {"new\nline", prefix + "it holds the control character 0x0a at position 3."},
            {"carriage\rreturn", prefix + "it holds the control character 0x0d at position 8."},
            {std::string("nul\0byte", 8), prefix + "it holds the control character 0x00 at position 3."},
            {"bell\a", prefix + "it holds the control character 0x07 at position 4."},
            {"delete\x7f", prefix + "it holds the control character 0x7f at position 6."},
            {std::string(255, 'r'), prefix + "it is 255 characters long, more than 254."},
            {"@header_like", prefix + "it begins with '@', which makes its SAM line read as a header line."},
            {"3f2a9c1e-7b4d-4e0a-9c55-0d1e2f3a4b5c", ""},
            {"with space", ""},
            {" leading space", ""},
            {"trailing space ", ""},
            {"at@inside", ""},
            {"*", ""},
            {"=#!~", ""},
            {"caf\xc3\xa9_r\xc3\xa9sum\xc3\xa9", ""},
            {"raw\xff\xfe" "bytes", ""},
            {std::string(254, 'r'), ""},
    };
    ClientOnServer server;
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::success);
    std::map<uint64_t, std::string> accepted;
    uint64_t tag = 0;
    for (const auto& c : cases) {
        ++tag;
        SCOPED_TRACE(testing::PrintToString(c.read_id));
        Read read = valid_read(tag, 1000);
        read.get_metadata().insert("read_id", c.read_id);
        std::string message = "earlier";
        EXPECT_EQ(client.validate_read(read, message), c.refusal.empty());
        EXPECT_EQ(message, c.refusal.empty() ? "earlier" : c.refusal);
        if (c.refusal.empty()) {
            accepted.emplace(tag, c.read_id);
            EXPECT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
            continue;
        }
        std::string reason;
        EXPECT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS, reason), PassReadResult::bad_read);
        EXPECT_EQ(reason, c.refusal);
        EXPECT_EQ(samples_of(read), 1000u);
        // In a list the reason names the read.
        std::vector<Read> reads;
        reads.push_back(valid_read(1000 + tag, 1000));
        reads.push_back(std::move(read));
        EXPECT_EQ(client.pass_reads(reads, QUERY_TIMEOUT_MS, reason), PassReadResult::bad_read);
        EXPECT_EQ(reason, "read 1 (tag " + std::to_string(tag) + "): " + c.refusal);
        EXPECT_EQ(tags_of(reads), (std::vector<uint64_t>{1000 + tag, tag}));
    }
    ASSERT_EQ(client.finish(0), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), accepted.size());

    // The SAM lines of the called reads, read back by samtools.
    test_support::TempDir folder;
    const auto input = folder.path() / "called.sam";
    const auto output = folder.path() / "read_back.sam";
    std::vector<std::string> written_names;
    {
        std::ofstream sam(input.string(), std::ios::binary);
        sam << "@HD\tVN:1.6\tSO:unsorted\n";
        for (const auto& group : completed) {
            const auto lines = group.at(0).extract_sam_and_bed_lines(5.0f);
            ASSERT_EQ(lines.size(), 1u);
            sam << lines[0].sam_line << '\n';
            written_names.push_back(accepted.at(group.at(0).get_read_tag()));
        }
    }
    const std::string command =
            "samtools view --no-PG -o '" + output.string() + "' '" + input.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream sam(output.string(), std::ios::binary);
    std::vector<std::string> names;
    for (std::string line; std::getline(sam, line);) {
        names.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ(names, written_names);
}

// A tag names one read until the caller has collected it: passed again before then, even when the
// first read was short, has already been called, or survived a disconnect and connect, it is a
// bad read, so that every group of completed reads holds one read and its parts. read_tag_in_use
// answers as pass_read would.
TEST(SeqRelayReads, ATagIsInUseUntilItsReadIsCollected) {
    struct Case {
        const char* name;
        size_t samples;
        bool reconnect;
    };
    const Case cases[] = {
            {"called, not collected", 1000, false},
            {"short, not collected", 50, false},
            {"called before a reconnection", 1000, true},
            {"short before a reconnection", 50, true},
    };
    const std::string in_use = "Read tag 1 is in use: a read passed with it has not been collected yet.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOnServer server;
        auto& client = server.client;
        EXPECT_FALSE(client.read_tag_in_use(1));
        ASSERT_EQ(client.connect(), Result::success);
        EXPECT_FALSE(client.read_tag_in_use(1));
        Read first = valid_read(1, c.samples);
        ASSERT_EQ(client.pass_read(first, QUERY_TIMEOUT_MS), PassReadResult::success);
        EXPECT_TRUE(client.read_tag_in_use(1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (client.num_completed_reads() < 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
        if (c.reconnect) {
            // The uncollected read is handed to the new connection.
            ASSERT_EQ(client.disconnect(), Result::success);
            ASSERT_EQ(client.connect(), Result::success);
            ASSERT_EQ(client.num_completed_reads(), 1u);
        }
        EXPECT_TRUE(client.read_tag_in_use(1));

        for (const size_t samples : {size_t{2000}, size_t{60}}) {
            Read again = valid_read(1, samples);
            std::string reason;
            EXPECT_EQ(client.pass_read(again, QUERY_TIMEOUT_MS, reason), PassReadResult::bad_read);
            EXPECT_EQ(reason, in_use);
            EXPECT_EQ(samples_of(again), samples);
            std::vector<Read> reads;
            reads.push_back(valid_read(2, 1000));
            reads.push_back(std::move(again));
            EXPECT_EQ(client.pass_reads(reads, QUERY_TIMEOUT_MS, reason), PassReadResult::bad_read);
            EXPECT_EQ(reason, in_use);
            EXPECT_EQ(tags_of(reads), (std::vector<uint64_t>{2, 1}));
            // The refused list took no tag.
            EXPECT_FALSE(client.read_tag_in_use(2));
        }

        std::vector<std::vector<Read>> completed;
        client.get_completed_reads(completed);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(tags_of(completed[0]), (std::vector<uint64_t>{1}));
        EXPECT_EQ(samples_of(completed[0][0]), c.samples);

        // Collected: the tag is free again.
        EXPECT_FALSE(client.read_tag_in_use(1));
        Read again = valid_read(1, 3000);
        ASSERT_EQ(client.pass_read(again, QUERY_TIMEOUT_MS), PassReadResult::success);
        ASSERT_EQ(client.finish(0), Result::success);
        completed.clear();
        client.get_completed_reads(completed);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(tags_of(completed[0]), (std::vector<uint64_t>{1}));
        EXPECT_EQ(samples_of(completed[0][0]), 3000u);
    }
}

TEST(SeqRelayReads, RefusedReadStaysWithTheCallerAndIsLogged) {
    ClientOnServer server({}, "cfg_dna_fast", true);
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::success);
    test_support::LogCapture log;

    // Refused by the check: nothing added.
    Read no_start = valid_read(1, 1000);
    no_start.get_metadata().remove("start_time");
    EXPECT_EQ(client.pass_read(no_start, 0), PassReadResult::bad_read);
    EXPECT_EQ(samples_of(no_start), 1000u);
    EXPECT_EQ(no_start.get_by_name("strand_id"), "strand-1");
    EXPECT_EQ(no_start.get_by_name("duration"), "1000");

    // A read id that is not text: refused, not thrown.
    Read numbered = valid_read(2, 1000);
    numbered.get_metadata().insert<uint64_t>("read_id", 2);
    EXPECT_EQ(client.pass_read(numbered, 0), PassReadResult::bad_read);
    EXPECT_EQ(samples_of(numbered), 1000u);

    // Refused when its messages are made: the start time travels as uint64.
    Read odd_start = valid_read(3, 1000);
    odd_start.get_metadata().insert<int32_t>("start_time", 3);
    EXPECT_EQ(client.pass_read(odd_start, 0), PassReadResult::bad_read);
    EXPECT_EQ(samples_of(odd_start), 1000u);

    // A read moved away from is refused as empty.
    Read moved = valid_read(4, 1000);
    Read taken = std::move(moved);
    EXPECT_EQ(client.pass_read(moved, 0), PassReadResult::bad_read);

    // Channel, severity, function, message.
    const std::string warning = "warning|warning|" + std::string(PASS_READ_FUNCTION) + "|";
    EXPECT_THAT(log.lines(), testing::ElementsAre(
                                     warning + "Missing data in ReadHolder object: start_time metadata field not found.",
                                     warning + "Missing data in ReadHolder object: read_id metadata field is not text.",
                                     warning + "Key 'start_time' not found.",
                                     StartsWith(warning + "Missing data in ReadHolder object: raw_data dataset not found.")));
    ASSERT_EQ(client.finish(0), Result::success);
    EXPECT_EQ(reads_sent(server), 0u);

    // Without the warning flag, nothing is logged.
    ClientOnServer quiet;
    ASSERT_EQ(quiet.client.connect(), Result::success);
    test_support::LogCapture quiet_log;
    EXPECT_EQ(quiet.client.pass_read(no_start, 0), PassReadResult::bad_read);
    EXPECT_TRUE(quiet_log.lines().empty());
}

TEST(SeqRelayReads, ListIsPassedWholeOrGivenBackInOrder) {
    ClientOnServer server({}, "cfg_dna_fast", true);
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::success);
    test_support::LogCapture log;

    // The third read fails the check: nothing is passed, the first two carry the additions.
    std::vector<Read> reads;
    for (uint64_t tag = 1; tag <= 4; ++tag) {
        reads.push_back(valid_read(tag, 1000 * tag));
        reads.back().get_metadata().remove("strand_id");
    }
    reads[2].get_metadata().remove("daq_scaling");
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
    ASSERT_EQ(tags_of(reads), (std::vector<uint64_t>{1, 2, 3, 4}));
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(samples_of(reads[i]), 1000 * (i + 1)) << i;
        const bool checked = i < 2;
        EXPECT_EQ(reads[i].get_by_name("strand_id"), checked ? "read-" + std::to_string(i + 1) : "") << i;
        EXPECT_EQ(reads[i].get_by_name("duration"), std::to_string(1000 * (i + 1))) << i;
    }

    // Two reads with one tag cannot be told apart by the server: refused, not thrown.
    std::vector<Read> twins;
    twins.push_back(valid_read(7, 1000));
    twins.push_back(valid_read(7, 2000));
    EXPECT_EQ(client.pass_reads(twins, 0), PassReadResult::bad_read);
    ASSERT_EQ(tags_of(twins), (std::vector<uint64_t>{7, 7}));
    EXPECT_EQ(samples_of(twins[0]), 1000u);
    EXPECT_EQ(samples_of(twins[1]), 2000u);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "warning|warning|" + std::string(PASS_READS_FUNCTION) +
                                "|Missing data in ReadHolder object: daq_scaling metadata field not found.");
    EXPECT_THAT(lines[1], HasSubstr("appears more than once in the list."));

    std::vector<Read> none;
    EXPECT_EQ(client.pass_reads(none, 0), PassReadResult::success);
    EXPECT_TRUE(none.empty());

    // Passed whole: the vector is left empty, and every read comes back.
    reads[2].get_metadata().insert<float>("daq_scaling", 0.25f);
    EXPECT_EQ(client.pass_reads(reads, QUERY_TIMEOUT_MS), PassReadResult::success);
    EXPECT_TRUE(reads.empty());
    ASSERT_EQ(client.finish(0), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    EXPECT_EQ(completed.size(), 4u);
}

TEST(SeqRelayReads, FullQueueGivesEveryReadBack) {
    // The server is never ready for a first block, so the queue of one entry stays full.
    ClientOnServer server(test_support::with_faults(
            {FaultRule{ipc_tools::PASS_FIRST_RAW_BLOCK, 0, Fault::not_ready, ipc_tools::UNSET, ""}}));
    auto& client = server.client;
    Metadata params;
    params.insert<uint64_t>("max_reads_queued", 1);
    params.insert<uint32_t>("pass_read_timeout", 200);
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    Read first = valid_read(1, 1000);
    ASSERT_EQ(client.pass_read(first, 0), PassReadResult::success);
    EXPECT_EQ(client.num_buffered_samples(), 1000u);

    std::vector<Read> reads;
    reads.push_back(valid_read(2, 1000));
    reads.push_back(valid_read(3, 2000));
    EXPECT_EQ(client.pass_reads(reads, 1), PassReadResult::queue_full);
    ASSERT_EQ(tags_of(reads), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(samples_of(reads[1]), 2000u);

    // A wait of 0 is the pass_read_timeout parameter.
    Read waiting = valid_read(4, 1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.pass_read(waiting, 0), PassReadResult::queue_full);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(samples_of(waiting), 1000u);

    // The read held when the connection ends comes back without results.
    ASSERT_EQ(client.disconnect(), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0][0].get_read_tag(), 1u);
    EXPECT_FALSE(completed[0][0].get_datasets().contains(dataset::sequence));
}

TEST(SeqRelayReads, CompletedReadsAreGroupedByTag) {
    ServerOptions options;
    options.sub_reads_per_read = 2;
    ClientOnServer server(options);
    auto& client = server.client;
    ASSERT_EQ(client.connect(), Result::success);
    for (const auto& [tag, samples] : std::vector<std::pair<uint64_t, size_t>>{{5, 3000}, {3, 2000}, {9, 4000}}) {
        Read read = valid_read(tag, samples);
        ASSERT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
        // One at a time, so that the groups complete in this order.
        while (client.num_completed_reads() < 3) {
            std::this_thread::yield();
        }
        std::vector<std::vector<Read>> completed(1);
        completed[0].push_back(valid_read(99, 10));
        client.get_completed_reads(completed);
        ASSERT_EQ(completed.size(), 2u);
        // What the caller held stays in front.
        EXPECT_EQ(tags_of(completed[0]), (std::vector<uint64_t>{99}));
        EXPECT_EQ(tags_of(completed[1]), (std::vector<uint64_t>(3, tag)));
        std::set<uint64_t> sub_tags;
        for (const auto& part : completed[1]) {
            sub_tags.insert(part.get_sub_tag());
        }
        EXPECT_EQ(sub_tags, (std::set<uint64_t>{0, 1, 2}));
    }

    // Several groups in one call, in the order their first read completed; a read too short to
    // call comes back at once, uncalled.
    std::vector<Read> reads;
    reads.push_back(valid_read(11, 50));
    reads.push_back(valid_read(12, 1000));
    reads.push_back(valid_read(13, 1000));
    ASSERT_EQ(client.pass_reads(reads, QUERY_TIMEOUT_MS), PassReadResult::success);
    ASSERT_EQ(client.finish(0), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(tags_of(completed[0]), (std::vector<uint64_t>{11}));
    EXPECT_FALSE(completed[0][0].get_datasets().contains(dataset::sequence));
    EXPECT_EQ(tags_of(completed[1]), (std::vector<uint64_t>(3, 12)));
    EXPECT_EQ(tags_of(completed[2]), (std::vector<uint64_t>(3, 13)));
}

TEST(SeqRelayReads, UncollectedReadsSurviveAReconnection) {
    struct Case {
        const char* name;
        std::vector<FaultRule> faults;
        bool called;
    };
    const std::vector<Case> cases = {
            {"completed with results", {}, true},
            // The server refuses the read's second block once: the connection ends in an error and
            // the read comes back without results, to be passed again after a reconnection.
            {"handed back after an error", {{ipc_tools::PASS_NEXT_RAW_BLOCK, 1, Fault::not_ready, ipc_tools::UNSET, ""}},
             false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOnServer server(test_support::with_faults(c.faults));
        auto& client = server.client;
        ASSERT_EQ(client.connect(), Result::success);
        Read read = valid_read(1, 256001);
        ASSERT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
        EXPECT_EQ(client.finish(0) == Result::success, c.called);
        (void)client.disconnect();
        ASSERT_EQ(client.get_status(), ConnectionStatus::disconnected);
        ASSERT_EQ(client.connect(), Result::success);
        EXPECT_EQ(client.num_completed_reads(), 1u);

        std::vector<std::vector<Read>> completed;
        client.get_completed_reads(completed);
        ASSERT_EQ(completed.size(), 1u);
        ASSERT_EQ(tags_of(completed[0]), (std::vector<uint64_t>{1}));
        EXPECT_EQ(completed[0][0].get_datasets().contains(dataset::sequence), c.called);
        EXPECT_EQ(samples_of(completed[0][0]), 256001u);
        if (!c.called) {
            // The documented way on: pass it again.
            ASSERT_EQ(client.pass_read(completed[0][0], QUERY_TIMEOUT_MS), PassReadResult::success);
            ASSERT_EQ(client.finish(0), Result::success);
            completed.clear();
            client.get_completed_reads(completed);
            ASSERT_EQ(completed.size(), 1u);
            EXPECT_TRUE(completed[0][0].get_datasets().contains(dataset::sequence));
        }
    }
}

TEST(SeqRelayReads, CalledReadsBecomeSamLinesWithModifiedBasesAndAlignment) {
    ServerOptions options;
    options.alignments_per_read = 2;
    // 5mC called in CG context.
    options.configs = {{"cfg_dna_fast_modbase", "model_dna_fast@v1.0.0", false, "A C m", "5mC", "_:XG:_:_",
                        "model_dna_fast@v1.0.0_mod_cg@v1"}};
    ClientOnServer server(options, "cfg_dna_fast_modbase");
    auto& client = server.client;
    Metadata params;
    params.insert("align_ref", std::string("/data/ref_test.fa"));
    params.insert<bool>("move_enabled", true);
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success) << client.get_error_message();
    std::string header;
    ASSERT_EQ(client.get_alignment_sam_header(header), Result::success);
    EXPECT_EQ(header, "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:test_contig_1\tLN:1000000\n"
                      "@SQ\tSN:test_contig_2\tLN:1000000\n");

    // A signal that is called as a varied sequence, with CG sites to find.
    Read read = valid_read(3, 4000);
    std::vector<int16_t> signal(4000);
    uint32_t state = 12345;
    for (auto& sample : signal) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(state >> 20);
    }
    read.get_datasets()[dataset::raw_data].own(std::move(signal), 0, 0);
    ASSERT_EQ(client.pass_read(read, QUERY_TIMEOUT_MS), PassReadResult::success);
    ASSERT_EQ(client.finish(0), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    const Read& called = completed[0][0];
    EXPECT_TRUE(called.has_alignment_data());

    const auto lines = called.extract_sam_and_bed_lines(5.0f);
    ASSERT_EQ(lines.size(), 2u);
    // Read name, flag, contig, 1-based position and mapping quality of each alignment; the
    // second is a secondary alignment on the reverse strand.
    EXPECT_THAT(lines[0].sam_line, StartsWith("read-3\t0\ttest_contig_1\t301\t60\t"));
    EXPECT_THAT(lines[1].sam_line, StartsWith("read-3\t272\ttest_contig_2\t311\t60\t"));
    // The primary line carries the modified-base calls and the move table.
    EXPECT_THAT(lines[0].sam_line, testing::MatchesRegex(".*\tMM:Z:C\\+m\\?,[0-9]+.*\tML:B:C,[0-9]+.*"));
    EXPECT_THAT(lines[0].sam_line, HasSubstr("\tmv:B:c,5,"));
}

}  // namespace
}  // namespace apps
