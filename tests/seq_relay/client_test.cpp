/*
 * Runs a whole Client against a test server whose replies, delays and losses are scripted, and
 * checks what the caller gets back, what the server was asked and which state the connection ends
 * in. A typical test builds an Engine, connects, passes reads, and calls finish_by, which ends the
 * worker; only then does it look at the completed reads and the request log. Expected basecalls
 * are computed with the same fake caller the server uses, so results can be compared exactly.
 * Where a fault must strike at a certain moment, the test first waits until the server has logged
 * a given number of requests. Across the failure tests one rule holds: an accepted read comes back
 * exactly once, with its signal, whether or not it was called.
 */
#include "seq_relay/client.h"

#include "called_block_frames.h"
#include "read_contents.h"
#include "common/concrete_state_logger.h"
#include "common/log_capture.h"
#include "ipc_tools/server_fixture.h"
#include "reply_frames.h"
#include "seq_relay/called_read_reconstruction.h"
#include "state_recorder.h"
#include "support/thrown_text.h"
#include "test_server/fake_basecaller.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
#include <set>
#include <thread>

namespace seq_relay {
namespace {

using interfaces::ReadHolder;
using test_support::bytes_of;
using test_support::CalledBlockFields;
using test_support::dataset_keys;
using test_support::metadata_of;
using test_support::text_of;
using interfaces::ReadList;
using ipc_tools::MessageType;
using test_server::Fault;
using test_server::FaultRule;
using test_server::RequestRecord;
using test_server::ServerOptions;
using test_support::answer;
using test_support::raw;
using namespace ipc_tools;  // message types in the request tables
using namespace std::chrono_literals;

// Replies are expected within this; it is only waited out when a test goes wrong. Exchanges
// meant to time out wait it out too: the exchanges around them must be answered, and 250 ms
// polls were seen to run out under ThreadSanitizer on a machine loaded two to three times over.
constexpr uint32_t TIMEOUT_MS = 1000;
constexpr uint32_t LOAD_TIMEOUT_S = 30;
// The most samples sent in one block. A read of 256001 samples therefore takes two, and reads
// passed as a list share a batch only as far as their samples fit.
constexpr size_t BLOCK = 256000;
// Waits for room or for the server that only run out when a test goes wrong.
constexpr size_t LONG_WAIT_MS = 60000;
constexpr auto LONG_WAIT = std::chrono::milliseconds(LONG_WAIT_MS);

const std::string REFERENCE = "/data/ref_test.fa";
const std::string BED_FILE = "/data/regions_test.bed";

// What a test may vary about the client. Most values go to the Client constructor, while
// reconnect_timeout is set afterwards and timeout_ms is handed over on connect.
struct EngineSettings {
    size_t max_reads_queued = 20;
    size_t max_read_failures = 10;
    bool moves = false;
    Client::ThreadStartCallback callback = nullptr;
    std::chrono::seconds reconnect_timeout{300};
    uint32_t timeout_ms = TIMEOUT_MS;
};

// The config name selects what the server calls: the tests use cfg_dna_fast for plain calls and
// cfg_dna_fast_modbase when base modification probabilities are wanted.
ConnectionInfo connection_info(const std::string& config = "cfg_dna_fast") {
    ConnectionInfo info;
    info.config = config;
    info.client_name = "test_client";
    return info;
}

// A test server and an engine client with a recording change handler; the client goes first.
class Engine {
public:
    // Inside the initialiser list the name settings means the parameter, not the member; both hold
    // the same values, so the client is built from what the test passed.
    explicit Engine(ServerOptions options = {}, EngineSettings settings = {})
        : fixture(std::move(options)),
          settings(settings),
          client(std::make_unique<Client>(BLOCK, settings.max_reads_queued, settings.max_read_failures, settings.moves,
                                          settings.callback)) {
        // Both calls come before connect, so the first attempt already runs under the wanted
        // reconnect window and its state changes are recorded from preparing_connection on.
        client->set_reconnect_timeout(settings.reconnect_timeout);
        client->get_connection_state().register_change_handler(recorder.handler());
    }

    void connect(const ConnectionInfo& info = connection_info()) {
        client->connect(fixture.endpoint(), settings.timeout_ms, LOAD_TIMEOUT_S, info);
    }

    ReadList completed() {
        ReadList reads;
        client->get_completed_reads(reads, interfaces::ReadPriority::MEDIUM_PRIORITY);
        return reads;
    }

    // Works on a copy of the log and keeps the order of arrival, so the entries can be compared by
    // index and by time.
    std::vector<RequestRecord> requests_of(MessageType type) {
        auto records = fixture.server().requests();
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [type](const auto& record) { return record.type != type; }),
                      records.end());
        return records;
    }

    // The requests that move reads and connections, in order; pings and NO_MORE_DATA left out.
    std::vector<MessageType> read_traffic() {
        // A ping goes out when the connection has been quiet, so the number of pings depends on
        // timing. Without them the remaining sequence is fixed and can be compared as a whole.
        static const std::set<MessageType> shown = {CONNECT,          PASS_FIRST_RAW_BLOCK,   PASS_NEXT_RAW_BLOCK,
                                                    PASS_READ_BATCH,  GET_FIRST_CALLED_BLOCK, GET_NEXT_CALLED_BLOCK,
                                                    DISCONNECT};
        std::vector<MessageType> types;
        for (const auto type : fixture.server().request_types()) {
            if (shown.contains(type)) {
                types.push_back(type);
            }
        }
        return types;
    }

    // The count runs from the start of the server and not from the last wait: after waiting for 3
    // pushes, a further 3 are awaited with 6. A failed assertion leaves only this helper, and the
    // calling test carries on.
    void wait_for(MessageType type, size_t count) {
        ASSERT_TRUE(fixture.server().wait_for_requests_of(type, count, LONG_WAIT))
                << count << " x " << message_type_as_string(type);
    }

    ErrorState error() const { return client->get_connection_state().get_error_state(); }
    ClientStatus status() const { return client->get_connection_state().get_status(); }

    // The order of these members is the order of their lifetimes. The client comes last and so is
    // destroyed first, while the server can still answer its farewell and the recorder can still
    // take its last state changes.
    test_support::ServerFixture fixture;
    test_support::StateRecorder recorder;
    EngineSettings settings;
    std::unique_ptr<Client> client;
};

ReadHolder make_read(uint64_t tag, size_t samples) {
    return test_server::make_raw_read(tag, samples);
}

// What the test server calls for samples [first, first + count) of read `tag`.
test_server::FakeCall expected_call(uint64_t tag, size_t samples, const test_server::CallSettings& settings,
                                    size_t first = 0, size_t count = SIZE_MAX) {
    // Rebuilds the signal the server received, the ramp 0, 1, 2 and so on. As the samples are
    // 16-bit, a long read wraps from 32767 to -32768. This has to match the signal of the reads
    // that are passed, or the expected calls would differ.
    test_server::ReceivedRead read;
    read.read_tag = static_cast<uint32_t>(tag);
    read.samples.resize(samples);
    std::iota(read.samples.begin(), read.samples.end(), int16_t{0});
    // The default count of SIZE_MAX is cut down to the length of the read, so expected_call(1,
    // 1000, settings) covers samples 0 to 999.
    return test_server::call_read(read, first, std::min(count, samples), settings);
}

test_server::CallSettings call_settings(bool moves = false, const std::string& alphabet = "") {
    test_server::CallSettings settings;
    settings.moves = moves;
    settings.modbase_alphabet = alphabet;
    return settings;
}

// A read that was given up holds its raw data but no sequence, so the sequence is what tells a
// called read from a returned one.
bool has_results(const ReadHolder& read) {
    return read.datasets.contains(dataset::sequence);
}

// Gives the tag and sub-tag of each read in list order, such as "1:0 1:1" for a read followed by
// its first sub-read. One comparison then checks number, order and identity together.
std::string tags_of(const ReadList& reads) {
    std::string text;
    for (const auto& read : reads) {
        text += (text.empty() ? "" : " ") + std::to_string(read.read_tag) + ":" + std::to_string(read.sub_tag);
    }
    return text;
}

// Returns 0 when the signal is missing, so a check against the original length also proves that a
// refused read was not emptied.
size_t raw_samples(const ReadHolder& read) {
    const auto it = read.datasets.find(dataset::raw_data);
    return it == read.datasets.end() ? 0 : it->second.count;
}

// The read is local to this helper, so one that is refused is gone afterwards. Tests that look at
// what a refusal leaves with the caller call pass_read themselves.
ClientQueueReadsResult pass(Client& client, uint64_t tag, size_t samples) {
    auto read = make_read(tag, samples);
    return client.pass_read(read, LONG_WAIT_MS);
}

// --- A read to the server and back ---

TEST(Client, OneReadComesBackWithItsResults) {
    // The datasets are compared as a sequence, so each list must be in the order in which
    // dataset_keys returns them. An unexpected extra dataset fails the test just as a missing one
    // does.
    struct Case {
        const char* name;
        std::string config;
        bool moves;
        bool aligned;
        std::string barcode_kits;
        std::vector<dataset> datasets;
    };
    const std::vector<Case> cases = {
            {"plain", "cfg_dna_fast", false, false, "", {dataset::raw_data, dataset::sequence, dataset::qstring}},
            {"moves",
             "cfg_dna_fast",
             true,
             false,
             "",
             {dataset::raw_data, dataset::sequence, dataset::qstring, dataset::movement}},
            {"modified bases",
             "cfg_dna_fast_modbase",
             false,
             false,
             "",
             {dataset::raw_data, dataset::sequence, dataset::qstring, dataset::base_mod_probs}},
            {"aligned",
             "cfg_dna_fast",
             false,
             true,
             "",
             {dataset::raw_data, dataset::sequence, dataset::qstring, dataset::align_results}},
            {"barcoded", "cfg_dna_fast", false, false, "kit_24_dual",
             {dataset::raw_data, dataset::sequence, dataset::qstring}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettings settings;
        settings.moves = c.moves;
        // Each case has its own server and client, so its request log starts empty.
        Engine engine({}, settings);
        auto info = connection_info(c.config);
        if (c.aligned) {
            info.align_ref = REFERENCE;
            info.options.insert("align_ref", REFERENCE);
            info.bed_file = BED_FILE;
            info.options.insert("bed_file", BED_FILE);
        }
        info.barcode_kits = c.barcode_kits;
        info.options.insert("barcode_kits", c.barcode_kits);
        engine.connect(info);
        ASSERT_EQ(engine.status(), ClientStatus::connected) << to_string(engine.error());

        ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
        // A limit of 0 seconds means no limit: the call returns when the reads are done or the
        // worker has ended. True says that all of them came back with results.
        EXPECT_TRUE(engine.client->finish_by(0));
        EXPECT_EQ(engine.status(), ClientStatus::disconnected);
        // 1000 samples fit one block and the result comes in one block, so there is one push and
        // one pull, with no request for a further block on either side.
        EXPECT_EQ(engine.read_traffic(), (std::vector<MessageType>{CONNECT, PASS_FIRST_RAW_BLOCK,
                                                                   GET_FIRST_CALLED_BLOCK, DISCONNECT}));

        const ReadList reads = engine.completed();
        ASSERT_EQ(reads.size(), 1u);
        const ReadHolder& read = reads.front();
        EXPECT_EQ(read.read_tag, 1u);
        EXPECT_EQ(read.sub_tag, 0u);
        EXPECT_EQ(dataset_keys(read), c.datasets);
        EXPECT_EQ(raw_samples(read), 1000u);

        const std::string alphabet = c.config == "cfg_dna_fast_modbase" ? "A C m" : "";
        // The expected call must use the same moves flag and alphabet as the server, since the
        // fake caller fills the matching outputs from them.
        const auto call = expected_call(1, 1000, call_settings(c.moves, alphabet));
        EXPECT_EQ(text_of(read, dataset::sequence), call.sequence);
        EXPECT_EQ(text_of(read, dataset::qstring), call.qstring);
        if (c.moves) {
            EXPECT_EQ(bytes_of(read, dataset::movement), call.moves);
        }
        if (!alphabet.empty()) {
            EXPECT_EQ(bytes_of(read, dataset::base_mod_probs), call.probs);
            // One column for each entry of the alphabet "A C m", so three.
            EXPECT_EQ(read.datasets.at(dataset::base_mod_probs).cols, 3u);
            EXPECT_EQ(read.metadata.get_as_string("base_mod_context"), "_:XG:_:_");
        }
        // The figures hang together: 1000 samples at a stride of 5 make 200 events. With 10
        // samples trimmed, 990 remain, and 990 / 5 gives the 198 trimmed events.
        const std::map<std::string, std::string> expected = {
                {"read_id", "read-1"},
                {"strand_id", "strand-1"},
                {"duration", "1000"},
                {"model_stride", "5"},
                {"trimmed_samples", "10"},
                {"trimmed_duration", "990"},
                {"num_events", "200"},
                {"trimmed_events", "198"},
                {"sequence_length", std::to_string(call.sequence.size())},
                {"basecall_type", "1D"},
                {"scaling_version", "test_scaling_v1"},
                {"model_version_id", "model_dna_fast@v1.0.0"},
                {"base_mod_alphabet", alphabet},
        };
        for (const auto& [key, value] : expected) {
            ASSERT_TRUE(read.metadata.exists(key)) << key;
            EXPECT_EQ(read.metadata.get_as_string(key), value) << key;
        }
        // These keys must be absent, not merely blank, when the connection asked for no alignment
        // or barcoding.
        EXPECT_EQ(read.metadata.exists("alignment_genome"), c.aligned);
        EXPECT_EQ(read.metadata.exists("alignment_bed_lines"), c.aligned);
        EXPECT_EQ(read.metadata.exists("barcode_arrangement"), !c.barcode_kits.empty());
        if (!c.barcode_kits.empty()) {
            EXPECT_EQ(read.metadata.get_as_string("barcode_kit"), c.barcode_kits);
        }
    }
}

TEST(Client, ReadLongerThanABlockGoesAsTwoBlocks) {
    Engine engine;
    engine.connect();
    // One sample more than a block holds: the first block takes 256000 and the second carries the
    // single sample that is left.
    ASSERT_EQ(pass(*engine.client, 1, 256001), ClientQueueReadsResult::success);
    EXPECT_TRUE(engine.client->finish_by(0));

    const auto first = engine.requests_of(PASS_FIRST_RAW_BLOCK);
    const auto next = engine.requests_of(PASS_NEXT_RAW_BLOCK);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(first[0].read_tag, 1u);
    EXPECT_EQ(next[0].read_tag, 1u);
    // Blocks are counted from 0, so the first further block has index 1.
    EXPECT_EQ(next[0].block_index, 1u);
    EXPECT_EQ(next[0].client_uid, "client-1");

    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    // The duration covers both blocks, which shows that the server joined them into one read
    // before calling it.
    EXPECT_EQ(reads.front().metadata.get_as_string("duration"), "256001");
    EXPECT_EQ(text_of(reads.front(), dataset::sequence), expected_call(1, 256001, call_settings()).sequence);
}

TEST(Client, ResultInThreeBlocksTakesTwoFurtherRequests) {
    // The first pull brings one of the three blocks, which leaves two to be asked for.
    ServerOptions options;
    options.called_blocks_per_read = 3;
    EngineSettings settings;
    // With moves and modified bases both on, four datasets have to be joined across the blocks:
    // sequence, quality string, moves and probabilities. A block joined twice or out of order
    // would show in the comparisons below.
    settings.moves = true;
    Engine engine(options, settings);
    engine.connect(connection_info("cfg_dna_fast_modbase"));
    ASSERT_EQ(pass(*engine.client, 4, 5000), ClientQueueReadsResult::success);
    EXPECT_TRUE(engine.client->finish_by(0));

    const auto further = engine.requests_of(GET_NEXT_CALLED_BLOCK);
    ASSERT_EQ(further.size(), 2u);
    // What the value of a record means depends on the request type: here it is the read's tag,
    // while for GET_FIRST_CALLED_BLOCK below it is the moves flag.
    for (const auto& request : further) {
        EXPECT_EQ(request.client_uid, "client-1");
        EXPECT_EQ(request.value, 4u);
        EXPECT_EQ(request.text, "strand-4");
    }
    const auto first = engine.requests_of(GET_FIRST_CALLED_BLOCK);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].value, 1u);  // moves asked for

    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    const auto call = expected_call(4, 5000, call_settings(true, "A C m"));
    EXPECT_EQ(text_of(reads.front(), dataset::sequence), call.sequence);
    EXPECT_EQ(text_of(reads.front(), dataset::qstring), call.qstring);
    EXPECT_EQ(bytes_of(reads.front(), dataset::movement), call.moves);
    EXPECT_EQ(bytes_of(reads.front(), dataset::base_mod_probs), call.probs);
}

TEST(Client, SubReadsComeBackRightAfterTheirRead) {
    for (const bool as_list : {false, true}) {
        SCOPED_TRACE(as_list ? "list" : "single reads");
        ServerOptions options;
        // Two reads with two sub-reads each give six completed reads, however the reads were
        // passed.
        options.sub_reads_per_read = 2;
        Engine engine(options);
        engine.connect();
        ReadList reads;
        reads.push_back(make_read(1, 3000));
        reads.push_back(make_read(2, 3000));
        if (as_list) {
            ASSERT_EQ(engine.client->pass_reads(reads, LONG_WAIT_MS), ClientQueueReadsResult::success);
        } else {
            for (auto& read : reads) {
                ASSERT_EQ(engine.client->pass_read(read, LONG_WAIT_MS), ClientQueueReadsResult::success);
            }
        }
        EXPECT_TRUE(engine.client->finish_by(0));

        const ReadList completed = engine.completed();
        ASSERT_EQ(completed.size(), 6u) << tags_of(completed);
        // The walk expects a read first and then its two sub-reads, before the next tag starts.
        // The sub-reads may come in either order, so their tags are gathered in a set and compared
        // at the end.
        auto it = completed.begin();
        for (const uint64_t tag : {1u, 2u}) {
            EXPECT_EQ(it->read_tag, tag);
            EXPECT_EQ(it->sub_tag, 0u);
            EXPECT_EQ(raw_samples(*it), 3000u);
            ++it;
            std::set<uint64_t> sub_tags;
            for (int part = 0; part < 2; ++part, ++it) {
                EXPECT_EQ(it->read_tag, tag);
                sub_tags.insert(it->sub_tag);
                // Its read's metadata with results of its own; the signal stays with the read.
                EXPECT_FALSE(it->datasets.contains(dataset::raw_data));
                EXPECT_EQ(it->metadata.get_as_string("read_id"), "read-" + std::to_string(tag));
                // The server's own helper says which samples of the parent a sub-read covers, and
                // the expected sequence is called from that part of the 3000 samples only.
                test_server::ReceivedRead received;
                received.samples.resize(3000);
                size_t first = 0;
                size_t count = 0;
                test_server::sub_read_range(received, it->sub_tag, 3, first, count);
                EXPECT_EQ(text_of(*it, dataset::sequence),
                          expected_call(tag, 3000, call_settings(), first, count).sequence);
            }
            EXPECT_EQ(sub_tags, (std::set<uint64_t>{1, 2}));
        }
    }
}

TEST(Client, ListOfThreeGoesAsOneBatch) {
    Engine engine;
    engine.connect();
    ReadList reads;
    for (uint64_t tag = 1; tag <= 3; ++tag) {
        // The lengths 1000, 2000 and 3000 differ, so results handed to the wrong read would not
        // match. Together they make 6000 samples, well within one block, so a single batch is
        // enough.
        reads.push_back(make_read(tag, 1000 * tag));
    }
    ASSERT_EQ(engine.client->pass_reads(reads, LONG_WAIT_MS), ClientQueueReadsResult::success);
    // A list that is accepted is emptied, as its reads now belong to the client; a refused list
    // keeps them.
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(engine.client->finish_by(0));

    const auto batches = engine.requests_of(PASS_READ_BATCH);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].batch_size, 3u);
    // For a batch the server logs the tag of its first read.
    EXPECT_EQ(batches[0].read_tag, 1u);
    EXPECT_TRUE(engine.requests_of(PASS_FIRST_RAW_BLOCK).empty());

    const ReadList completed = engine.completed();
    EXPECT_EQ(tags_of(completed), "1:0 2:0 3:0");
    for (const auto& read : completed) {
        EXPECT_EQ(text_of(read, dataset::sequence),
                  expected_call(read.read_tag, 1000 * read.read_tag, call_settings()).sequence);
    }
}

TEST(Client, NotReadyOnTheFirstBlockIsRetried) {
    // A rule names the request type, which occurrence it applies to, the fault, and the type and
    // text of a scripted reply. Occurrence 1 hits the first such request only, so the second push
    // is answered normally; occurrence 0 would hit them all.
    Engine engine(test_support::with_faults({{PASS_FIRST_RAW_BLOCK, 1, Fault::not_ready, UNSET, ""}}));
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
    EXPECT_TRUE(engine.client->finish_by(0));

    const auto pushes = engine.requests_of(PASS_FIRST_RAW_BLOCK);
    // The refused push and its repetition. The read stays in the client's queue until the server
    // takes it, and a refusal of this kind does not reconnect.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].read_tag, pushes[1].read_tag);
    // A turn that moved nothing pauses before the next.
    EXPECT_GE(pushes[1].received_at - pushes[0].received_at, 10ms);
    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(has_results(reads.front()));
}

// Not ready is an ordinary answer to a first block, but not to a later one: the server has already
// taken part of the read, so the client treats it as a bad reply and stops.
TEST(Client, NotReadyOnALaterBlockEndsTheConnection) {
    Engine engine(test_support::with_faults({{PASS_NEXT_RAW_BLOCK, 1, Fault::not_ready, UNSET, ""}}));
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 9, 256001), ClientQueueReadsResult::success);
    // Finishing reports false because the read comes back uncalled.
    EXPECT_FALSE(engine.client->finish_by(0));

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(),
              (ErrorState{ConnectionError::bad_reply,
                          "Server accepted first block of read, but then rejected subsequent block for read: 9"}));
    // No reconnection after a bad reply; the read comes back without results.
    EXPECT_EQ(engine.read_traffic(),
              (std::vector<MessageType>{CONNECT, PASS_FIRST_RAW_BLOCK, PASS_NEXT_RAW_BLOCK, DISCONNECT}));
    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads.front().read_tag, 9u);
    EXPECT_FALSE(has_results(reads.front()));
    // The first block had already been sent, yet the caller gets the whole signal back: the client
    // keeps the read intact until its results are in.
    EXPECT_EQ(raw_samples(reads.front()), 256001u);
}

// --- Reconnection ---

TEST(Client, ServerRestartResubmitsReadsInTagOrder) {
    ServerOptions options;
    // Holding the results keeps all three reads outstanding, so each of them is on the server when
    // it forgets its clients.
    options.hold_results_until_no_more_data = true;
    Engine engine(options);
    engine.connect();
    for (const uint64_t tag : {7u, 3u, 5u}) {
        ASSERT_EQ(pass(*engine.client, tag, 2000), ClientQueueReadsResult::success);
    }
    // All three must have reached the first connection. A read still queued at the moment of the
    // loss would be pushed for the first time on the second connection, and the count of six below
    // would never be reached.
    engine.wait_for(PASS_FIRST_RAW_BLOCK, 3);
    engine.fixture.server().forget_clients();
    // Three first submissions plus three repetitions. Finishing only after them keeps the end of
    // data out of the reconnection, which has its own test.
    engine.wait_for(PASS_FIRST_RAW_BLOCK, 6);
    EXPECT_TRUE(engine.client->finish_by(0));

    std::vector<uint32_t> resubmitted;
    for (const auto& request : engine.requests_of(PASS_FIRST_RAW_BLOCK)) {
        // The server numbers its clients, so client-2 marks the second connection and leaves out
        // the pushes made before the loss.
        if (request.client_uid == "client-2") {
            resubmitted.push_back(request.read_tag);
        }
    }
    // The reads were passed as 7, 3, 5, but are sent again in ascending order of their tags.
    EXPECT_EQ(resubmitted, (std::vector<uint32_t>{3, 5, 7}));
    EXPECT_EQ(engine.requests_of(CONNECT).size(), 2u);

    // Every read exactly once, with its results.
    ReadList reads = engine.completed();
    // A multiset keeps duplicates, so a read delivered from both connections would be noticed.
    std::multiset<uint64_t> tags;
    for (const auto& read : reads) {
        tags.insert(read.read_tag);
        EXPECT_TRUE(has_results(read)) << read.read_tag;
    }
    EXPECT_EQ(tags, (std::multiset<uint64_t>{3, 5, 7}));
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
}

TEST(Client, FailureLimitOfZeroGivesUpTheSubmittedReads) {
    ServerOptions options;
    options.hold_results_until_no_more_data = true;
    EngineSettings settings;
    // With a limit of 0 the first lost submission is already one too many, so the reads are handed
    // back instead of being sent again.
    settings.max_read_failures = 0;
    Engine engine(options, settings);
    engine.connect();
    for (const uint64_t tag : {1u, 2u}) {
        ASSERT_EQ(pass(*engine.client, tag, 2000), ClientQueueReadsResult::success);
    }
    engine.wait_for(PASS_FIRST_RAW_BLOCK, 2);
    engine.fixture.server().forget_clients();
    // The client still reconnects although it has given the reads up; the second CONNECT shows
    // that the loss has been noticed before the test finishes.
    engine.wait_for(CONNECT, 2);
    // Back without results, so not every read was processed.
    EXPECT_FALSE(engine.client->finish_by(0));

    // Still the two pushes from before the loss.
    EXPECT_EQ(engine.requests_of(PASS_FIRST_RAW_BLOCK).size(), 2u);
    const ReadList reads = engine.completed();
    EXPECT_EQ(tags_of(reads), "1:0 2:0");
    for (const auto& read : reads) {
        EXPECT_FALSE(has_results(read));
        EXPECT_EQ(raw_samples(read), 2000u);
    }
}

// A reply that does not arrive is treated as a lost connection and not as an error: the client
// connects anew and submits the read again.
TEST(Client, DroppedReplyLeadsToAReconnection) {
    Engine engine(test_support::with_faults({{GET_FIRST_CALLED_BLOCK, 1, Fault::silence, UNSET, ""}}));
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
    EXPECT_TRUE(engine.client->finish_by(0));

    // The same three steps appear twice, once for each connection. Only the last connection is
    // closed with DISCONNECT.
    EXPECT_EQ(engine.read_traffic(),
              (std::vector<MessageType>{CONNECT, PASS_FIRST_RAW_BLOCK, GET_FIRST_CALLED_BLOCK, CONNECT,
                                        PASS_FIRST_RAW_BLOCK, GET_FIRST_CALLED_BLOCK, DISCONNECT}));
    EXPECT_EQ(engine.requests_of(PASS_FIRST_RAW_BLOCK).back().client_uid, "client-2");
    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(has_results(reads.front()));
}

// --- Finishing ---

TEST(Client, FinishReleasesResultsTheServerHolds) {
    ServerOptions options;
    // The server gives nothing back until it hears NO_MORE_DATA, so a finish that waited for the
    // reads without announcing the end would never return.
    options.hold_results_until_no_more_data = true;
    Engine engine(options);
    engine.connect();
    for (const uint64_t tag : {1u, 2u, 3u}) {
        ASSERT_EQ(pass(*engine.client, tag, 1000), ClientQueueReadsResult::success);
    }
    EXPECT_TRUE(engine.client->finish_by(0));

    const auto no_more_data = engine.requests_of(NO_MORE_DATA);
    // The end of data is announced once for a connection, however many reads are waiting for it.
    ASSERT_EQ(no_more_data.size(), 1u);
    EXPECT_EQ(no_more_data[0].client_uid, "client-1");
    const ReadList reads = engine.completed();
    EXPECT_EQ(tags_of(reads), "1:0 2:0 3:0");
    for (const auto& read : reads) {
        EXPECT_TRUE(has_results(read));
    }
}

// A server that lost the client after the end of data was announced is told again under the new
// connection; otherwise it would hold the resubmitted read's results for ever.
TEST(Client, EndOfDataIsAnnouncedAgainAfterAReconnection) {
    ServerOptions options = test_support::with_faults({{NO_MORE_DATA, 1, Fault::forget_clients, UNSET, ""}});
    options.hold_results_until_no_more_data = true;
    Engine engine(options);
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
    // The read must be on the server before the end is announced, so that forgetting the clients
    // really loses a submitted read.
    engine.wait_for(PASS_FIRST_RAW_BLOCK, 1);
    // A limit only so that a fault fails the test instead of hanging it.
    EXPECT_TRUE(engine.client->finish_by(60));

    std::vector<std::string> announced_by;
    for (const auto& request : engine.requests_of(NO_MORE_DATA)) {
        announced_by.push_back(request.client_uid);
    }
    // One announcement for each connection. The first is the request that triggers the loss, and
    // the second releases the read after its resubmission.
    EXPECT_EQ(announced_by, (std::vector<std::string>{"client-1", "client-2"}));
    const ReadList reads = engine.completed();
    ASSERT_EQ(tags_of(reads), "1:0");
    EXPECT_TRUE(has_results(reads.front()));
}

TEST(Client, FinishRunsOutOfTime) {
    // Nothing ever comes back.
    Engine engine(test_support::with_faults({answer(GET_FIRST_CALLED_BLOCK, NONE_PENDING)}));
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
    const auto start = std::chrono::steady_clock::now();
    // The server keeps answering that nothing is pending, so only the limit of one second ends the
    // wait. The return value is false because the read was not called.
    EXPECT_FALSE(engine.client->finish_by(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1100ms);

    // Stopped, not failed: the server is told goodbye, and the read comes back without results.
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(engine.requests_of(DISCONNECT).size(), 1u);
    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(has_results(reads.front()));
    // A server with nothing pending is asked again after a pause, once the turn that pushed the
    // read is over.
    const auto pulls = engine.requests_of(GET_FIRST_CALLED_BLOCK);
    ASSERT_GE(pulls.size(), 3u);
    for (size_t i = 2; i < pulls.size(); ++i) {
        EXPECT_GE(pulls[i].received_at - pulls[i - 1].received_at, 10ms);
    }
}

// With no reads to move, the worker keeps the connection alive with pings and does not pull.
TEST(Client, QuietConnectionIsPinged) {
    Engine engine;
    engine.connect();
    // The first ping is sent before the client has an id, to see whether a server is there; the
    // second is the first heartbeat of the connection, after about a second without traffic.
    engine.wait_for(HEARTBEAT_PING, 2);
    const auto pings = engine.requests_of(HEARTBEAT_PING);
    EXPECT_EQ(pings[0].client_uid, "0");  // the connection probe
    EXPECT_EQ(pings[1].client_uid, "client-1");
    // Measured from the last QUERY, a request made while the connection is set up, because no read
    // follows it that would count as traffic.
    EXPECT_GE(pings[1].received_at - engine.requests_of(QUERY).back().received_at, 900ms);
    EXPECT_TRUE(engine.requests_of(GET_FIRST_CALLED_BLOCK).empty());
    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
}

// --- Mended faults ---

TEST(Client, ReadsAfterTheEndOfDataAreRefused) {
    Engine engine;
    engine.connect();
    engine.client->set_no_more_data();
    engine.wait_for(NO_MORE_DATA, 1);

    auto read = make_read(1, 1000);
    EXPECT_EQ(engine.client->pass_read(read, LONG_WAIT_MS), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_EQ(raw_samples(read), 1000u);
    // A read of 50 samples is normally completed in the buffer without going to the server. It has
    // to be refused as well, so the check for the end of data must come before that shortcut.
    auto short_read = make_read(2, 50);
    EXPECT_EQ(engine.client->pass_read(short_read, LONG_WAIT_MS), ClientQueueReadsResult::not_accepting_reads);
    ReadList reads;
    reads.push_back(make_read(3, 1000));
    reads.push_back(make_read(4, 1000));
    EXPECT_EQ(engine.client->pass_reads(reads, LONG_WAIT_MS), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_EQ(tags_of(reads), "3:0 4:0");

    // Refused reads do not count as unprocessed, so finishing still succeeds.
    EXPECT_TRUE(engine.client->finish_by(0));
    EXPECT_TRUE(engine.completed().empty());
}

TEST(Client, CallerWaitingForRoomIsRefusedByFinish) {
    // The server refuses the first read for a while, so the queue of one entry stays full.
    std::vector<FaultRule> faults;
    // Each refusal is followed by a pause of at least 10 ms, so thirty of them keep the only place
    // in the queue taken for about 0.3 s.
    for (size_t occurrence = 1; occurrence <= 30; ++occurrence) {
        faults.push_back({PASS_FIRST_RAW_BLOCK, occurrence, Fault::not_ready, UNSET, ""});
    }
    EngineSettings settings;
    settings.max_reads_queued = 1;
    Engine engine(test_support::with_faults(faults), settings);
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);

    auto waiting_read = make_read(2, 1000);
    std::atomic<ClientQueueReadsResult> waiting_result{ClientQueueReadsResult::success};
    // The caller blocks in pass_read for want of room. Should the thread start late and reach the
    // call only after finish_by has begun, it is refused just the same, so the result does not
    // depend on timing.
    std::thread caller([&] { waiting_result = engine.client->pass_read(waiting_read, LONG_WAIT_MS); });
    EXPECT_TRUE(engine.client->finish_by(0));
    // The join has to come before the checks, because the other thread works on waiting_read and
    // waiting_result by reference.
    caller.join();

    EXPECT_EQ(waiting_result.load(), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_EQ(raw_samples(waiting_read), 1000u);
    EXPECT_EQ(tags_of(engine.completed()), "1:0");
}

// A completed batch that lists no reads is a valid answer: nothing is retrieved and pulling goes on.
TEST(Client, EmptyCompletedBatchRetrievesNothing) {
    FaultRule empty_batch =
            raw(GET_FIRST_CALLED_BLOCK, test_support::completed_batch_frame(std::vector<test_support::CalledBlockFields>{}));
    // Limits the empty batch to the first pull; the second gets the real answer and brings the
    // read, hence two pulls in the sequence below.
    empty_batch.occurrence = 1;
    Engine engine(test_support::with_faults({empty_batch}));
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
    EXPECT_TRUE(engine.client->finish_by(0));

    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(engine.error(), ErrorState{});
    EXPECT_EQ(engine.read_traffic(), (std::vector<MessageType>{CONNECT, PASS_FIRST_RAW_BLOCK, GET_FIRST_CALLED_BLOCK,
                                                               GET_FIRST_CALLED_BLOCK, DISCONNECT}));
    const ReadList reads = engine.completed();
    ASSERT_EQ(tags_of(reads), "1:0");
    EXPECT_TRUE(has_results(reads.front()));
}

TEST(Client, MalformedResultsAreBadRepliesAndReadsComeBack) {
    using test_support::CalledBlockFields;
    // Changes a single field of an otherwise ordinary block, so that the expected error can be put
    // down to that field alone.
    const auto block_with = [](auto change) {
        CalledBlockFields fields;
        change(fields);
        return test_support::called_block_frame(fields);
    };
    const std::string batch_text = "Failed to pull from server, incorrectly formed read batch.";
    struct Case {
        const char* name;
        std::vector<FaultRule> faults;
        ErrorState expected;
    };
    // Variants of the default block, which answers for read 1. Each differs in one respect: a
    // sub-read, a second block announced, no results, a tag the client never sent, a huge block
    // count, and 1001 samples trimmed from a read of 1000.
    CalledBlockFields sub_read;
    sub_read.sub_tag = 1;
    CalledBlockFields two_blocks;
    two_blocks.num_blocks = 2;
    CalledBlockFields no_results;
    no_results.called = false;
    CalledBlockFields stranger;
    stranger.read_tag = 77;
    CalledBlockFields endless;
    // The number still fits 32 bits, so it reaches the client unchanged. The client compares it
    // with the 16 blocks this read can need and stops there, instead of asking for blocks for
    // ever.
    endless.num_blocks = 4000000000u;
    CalledBlockFields over_trimmed;
    over_trimmed.trimmed_samples = 1001;
    // The error kind depends on where the reply fails. A batch is rejected as a whole with one
    // common text, while a single block names the read and the detail. The matrix case has 3
    // probabilities where 5 bases by 2 columns need 10.
    const std::vector<Case> cases = {
            {"more result blocks than the read can need",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::called_block_frame(endless))},
             {ConnectionError::bad_reply,
              "Server announced 4000000000 result blocks for read 1, more than the 16 it can need"}},
            {"more trimmed samples than the duration",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::called_block_frame(over_trimmed))},
             {ConnectionError::bad_reply, "Trimmed samples 1001 exceed the duration 1000 of read 1"}},
            {"batch listing the read twice",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::completed_batch_frame(std::vector{CalledBlockFields{},
                                                                                          CalledBlockFields{}}))},
             {ConnectionError::invalid_response, batch_text}},
            {"batch listing a sub-read twice",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::completed_batch_frame(std::vector{sub_read, sub_read}))},
             {ConnectionError::invalid_response, batch_text}},
            {"batch with an unknown read",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::completed_batch_frame(std::vector{stranger}))},
             {ConnectionError::invalid_response, batch_text}},
            {"batch without its reads",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::completed_batch_frame(std::nullopt))},
             {ConnectionError::invalid_response, batch_text}},
            {"unknown read tag",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::called_block_frame(stranger))},
             {ConnectionError::bad_reply, "Returned read does not belong to this client: 77"}},
            {"duration 0",
             {raw(GET_FIRST_CALLED_BLOCK, block_with([](auto& fields) { fields.duration = 0; }))},
             {ConnectionError::failed, "Duration metadata missing for submitted read: 1"}},
            {"probabilities that do not fill their matrix",
             {raw(GET_FIRST_CALLED_BLOCK, block_with([](auto& fields) {
                      fields.base_mods = test_support::BaseModFields{};
                      fields.base_mods->probs = {1, 2, 3};
                  }))},
             {ConnectionError::bad_reply,
              "Base modification probabilities of read 1 hold 3 values, not 5 bases by 2 columns"}},
            {"first block without results",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::called_block_frame(no_results))},
             {ConnectionError::invalid_response, "Returned block carries no basecall results for read: 1"}},
            {"further block without results",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::called_block_frame(two_blocks)),
              raw(GET_NEXT_CALLED_BLOCK, test_support::called_block_frame(no_results, false))},
             {ConnectionError::invalid_response,
              "Failed to get next block from server, block without basecall results for read: 1"}},
            {"further block of another type",
             {raw(GET_FIRST_CALLED_BLOCK, test_support::called_block_frame(two_blocks)),
              answer(GET_NEXT_CALLED_BLOCK, NONE_PENDING)},
             {ConnectionError::invalid_response, "Failed to get next block from server, invalid reply: NONE_PENDING"}},
            {"pull answered with another type",
             {answer(GET_FIRST_CALLED_BLOCK, RAW_BLOCK_ACCEPTED)},
             {ConnectionError::invalid_response, "Failed to pull from server, invalid reply: RAW_BLOCK_ACCEPTED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is opened before the client exists and closed after it is gone, so whatever
        // the worker logs in between is in it.
        test_support::LogCapture log;
        Engine engine(test_support::with_faults(c.faults));
        engine.connect();
        ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
        // False because the worker stopped on the reply and the read was never called.
        EXPECT_FALSE(engine.client->finish_by(0));

        EXPECT_EQ(engine.status(), ClientStatus::error);
        EXPECT_EQ(engine.error(), c.expected);
        EXPECT_NE(log.text().find("Connection error. " + to_string(c.expected)), std::string::npos);
        // The connection ends at once; the read comes back, once, as it was passed.
        EXPECT_EQ(engine.requests_of(CONNECT).size(), 1u);
        EXPECT_EQ(engine.requests_of(DISCONNECT).size(), 1u);
        // Only the cases that announce two blocks get as far as asking for a further one, and they
        // ask once.
        EXPECT_LE(engine.requests_of(GET_NEXT_CALLED_BLOCK).size(), 1u);
        const ReadList reads = engine.completed();
        ASSERT_EQ(tags_of(reads), "1:0");
        // Compared with a newly made read: the metadata of the rejected reply, such as a duration
        // of 0, must not be left in the read that goes back to the caller.
        EXPECT_EQ(metadata_of(reads.front()), metadata_of(make_read(1, 1000)));
        EXPECT_EQ(dataset_keys(reads.front()), std::vector<dataset>{dataset::raw_data});
    }
}

// Entries queued at once: the next goes out while the reply to the one before is rebuilt. A
// reply cannot name the reads still on their way, a refusal of either side ends as it would in
// turn, and a reply whose reads need further blocks keeps the socket for them.
TEST(Client, EntrySentWhileAReplyIsRebuilt) {
    const std::string batch_text = "Failed to pull from server, incorrectly formed read batch.";
    // The strand id has to go with the tag, since further blocks are asked for by both.
    const auto read_fields = [](uint32_t tag) {
        CalledBlockFields fields;
        fields.read_tag = tag;
        fields.strand_id = "strand-" + std::to_string(tag);
        return fields;
    };
    struct Case {
        const char* name;
        std::vector<FaultRule> faults;
        // Reads of 200,000 samples go alone, two of 100,000 as a batch.
        size_t samples;
        uint32_t blocks_per_read;
        ErrorState expected;
        std::string with_results;
        size_t batches_sent;
        size_t further_blocks = 0;
    };
    // Replaces the answer to the first pull only, the one that arrives while the second batch is
    // being sent.
    const auto first_pull = [](const std::vector<CalledBlockFields>& reads) {
        return FaultRule{GET_FIRST_CALLED_BLOCK, 1, Fault::raw_reply, UNSET, test_support::completed_batch_frame(reads)};
    };
    // A batch holds at most 256000 samples. Reads of 100000 therefore go in pairs, 1 with 2 and 3
    // with 4, and a third would make 300000; a batch that is refused for the moment is sent again,
    // which gives three. Of the reads of 200000, the first three go singly and need two further
    // blocks each, so six.
    const std::vector<Case> cases = {
            {"reply naming a read of the batch on its way",
             {first_pull({read_fields(1), read_fields(2), read_fields(3)})},
             100000,
             1,
             {ConnectionError::invalid_response, batch_text},
             "",
             2},
            {"malformed reply",
             {first_pull({read_fields(1), read_fields(1)})},
             100000,
             1,
             {ConnectionError::invalid_response, batch_text},
             "",
             2},
            {"batch on its way not taken yet",
             {{PASS_READ_BATCH, 2, Fault::not_ready, UNSET, ""}},
             100000,
             1,
             {},
             "1 2 3 4",
             3},
            {"batch on its way refused",
             {{PASS_READ_BATCH, 2, Fault::reply_with, SUCCESS, ""}},
             100000,
             1,
             {ConnectionError::invalid_response,
              "Failed to push to server, invalid reply: SUCCESS from basecall server when passing read batch with "
              "first read: 3. Connection id: client-1"},
             "1 2",
             2},
            // The last read goes as a batch of one, whose results the server sends whole.
            {"reads of three blocks", {}, 200000, 3, {}, "1 2 3 4", 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options = test_support::with_faults(c.faults);
        options.called_blocks_per_read = c.blocks_per_read;
        Engine engine(options);
        // Connecting before the list is passed and passing all four reads in one call puts the
        // entries in the queue together, which is what lets the next one go out early.
        engine.connect();
        ReadList reads;
        for (uint64_t tag = 1; tag <= 4; ++tag) {
            reads.push_back(make_read(tag, c.samples));
        }
        ASSERT_EQ(engine.client->pass_reads(reads, LONG_WAIT_MS), ClientQueueReadsResult::success);
        // Finishing succeeds in just those cases that expect no error.
        EXPECT_EQ(engine.client->finish_by(0), c.expected.error == ConnectionError::no_error);

        EXPECT_EQ(engine.error(), c.expected);
        EXPECT_EQ(engine.requests_of(PASS_READ_BATCH).size(), c.batches_sent);
        // The batch on its way had its reply before the connection's last request went out.
        EXPECT_EQ(engine.requests_of(DISCONNECT).size(), 1u);
        ReadList completed = engine.completed();
        // Reads that were given up may come out in another order than called ones, so the list is
        // sorted by tag before it is compared; what matters is that each read is there once.
        completed.sort([](const auto& a, const auto& b) { return a.read_tag < b.read_tag; });
        ASSERT_EQ(tags_of(completed), "1:0 2:0 3:0 4:0");
        std::string with_results;
        // Lists the tags that were called. In the refused case that is "1 2": the first batch had
        // its results before the second was turned down, and they are kept.
        for (const auto& read : completed) {
            if (has_results(read)) {
                with_results += (with_results.empty() ? "" : " ") + std::to_string(read.read_tag);
            }
            EXPECT_EQ(raw_samples(read), c.samples);
        }
        EXPECT_EQ(with_results, c.with_results);
        EXPECT_EQ(engine.requests_of(GET_NEXT_CALLED_BLOCK).size(), c.further_blocks);
    }
}

TEST(Client, ReplyLostHalfWayResubmitsTheReadsAsPassed) {
    // The first reply claims a shorter read with an alignment of its own and announces a further
    // block that never comes; in the batch, the first element is complete before the lost block.
    CalledBlockFields shrunk;
    // Announces one block more than it brings, which makes the client ask for a further one; that
    // request is the one left unanswered.
    shrunk.num_blocks = 2;
    shrunk.duration = 1000;
    shrunk.sequence = "TTTTT";
    shrunk.alignments = std::vector<test_support::AlignmentFields>(1);
    shrunk.alignments->front().sam_record = "stale\tline";
    // Has everything it needs in one block, so the client finishes it before it turns to the
    // element that is lost. Its results must be dropped all the same, because the reply as a whole
    // did not arrive.
    CalledBlockFields complete = shrunk;
    complete.num_blocks = 1;
    CalledBlockFields lost = shrunk;
    lost.read_tag = 2;
    lost.strand_id = "strand-2";
    struct Case {
        const char* name;
        bool as_list;
        std::string first_reply;
    };
    const std::vector<Case> cases = {
            {"single reads", false, test_support::called_block_frame(shrunk)},
            {"batch", true, test_support::completed_batch_frame(std::vector{complete, lost})},
    };
    const std::map<uint32_t, size_t> samples = {{1, 4000}, {2, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rules apply once. After the reconnection the same requests are answered normally,
        // so the second round brings the real results.
        Engine engine(test_support::with_faults({{GET_FIRST_CALLED_BLOCK, 1, Fault::raw_reply, UNSET, c.first_reply},
                                                 {GET_NEXT_CALLED_BLOCK, 1, Fault::silence, UNSET, ""}}));
        engine.connect();
        ReadList reads;
        for (const auto& [tag, count] : samples) {
            reads.push_back(make_read(tag, count));
            // A value only the caller knows, different for each read. If the client rebuilt the
            // read from the reply instead of keeping the original metadata, it would be missing
            // from the second submission.
            reads.back().metadata.insert<uint64_t>("start_time", 1000 * tag);
        }
        if (c.as_list) {
            ASSERT_EQ(engine.client->pass_reads(reads, LONG_WAIT_MS), ClientQueueReadsResult::success);
        } else {
            for (auto& read : reads) {
                ASSERT_EQ(engine.client->pass_read(read, LONG_WAIT_MS), ClientQueueReadsResult::success);
            }
        }
        EXPECT_TRUE(engine.client->finish_by(0));

        // A lost reply, also of a batch element's further block: reconnected, not an error.
        EXPECT_EQ(engine.status(), ClientStatus::disconnected);
        EXPECT_EQ(engine.requests_of(CONNECT).size(), 2u);
        // The server sees the reads again as the caller passed them.
        std::map<uint32_t, RequestRecord> resent;
        // Resubmitted reads are looked for among the single pushes in both cases: reads that were
        // first sent as a batch go out one by one after a loss.
        for (const auto& request : engine.requests_of(PASS_FIRST_RAW_BLOCK)) {
            if (request.client_uid == "client-2") {
                resent[request.read_tag] = request;
            }
        }
        ASSERT_EQ(resent.size(), 2u);
        for (const auto& [tag, count] : samples) {
            // The stale reply claimed 1000 samples for reads of 4000 and 3000, so a duration taken
            // over from it would be seen here.
            EXPECT_EQ(resent.at(tag).duration, count) << tag;
            EXPECT_EQ(resent.at(tag).samples, count) << tag;
            EXPECT_EQ(resent.at(tag).start_time, 1000 * tag) << tag;
        }
        // Every read once, with the results of the reply that came whole and nothing of the other.
        const ReadList completed = engine.completed();
        ASSERT_EQ(completed.size(), 2u) << tags_of(completed);
        for (const auto& read : completed) {
            const size_t count = samples.at(static_cast<uint32_t>(read.read_tag));
            EXPECT_EQ(text_of(read, dataset::sequence), expected_call(read.read_tag, count, call_settings()).sequence);
            EXPECT_EQ(read.metadata.get_as_string("duration"), std::to_string(count));
            // The stale reply carried an alignment, and this connection asked for none, so the key
            // could only come from the reply that was dropped.
            EXPECT_FALSE(read.metadata.exists("alignment_sam_record"));
            EXPECT_EQ(dataset_keys(read), (std::vector<dataset>{dataset::raw_data, dataset::sequence, dataset::qstring}));
            EXPECT_EQ(raw_samples(read), count);
        }
    }
}

// Results of an earlier pass must be cleared before the new ones go in. Otherwise moves and
// probabilities of the first server would stay beside a sequence from the second.
TEST(Client, ReadPassedAgainTakesOnlyTheNewResults) {
    EngineSettings with_moves;
    with_moves.moves = true;
    Engine first({}, with_moves);
    first.connect(connection_info("cfg_dna_fast_modbase"));
    ASSERT_EQ(pass(*first.client, 1, 4000), ClientQueueReadsResult::success);
    EXPECT_TRUE(first.client->finish_by(0));
    ReadList back = first.completed();
    ASSERT_EQ(back.size(), 1u);
    // The read has to come back with moves and probabilities, or their absence after the second
    // pass would prove nothing.
    ASSERT_TRUE(back.front().datasets.contains(dataset::movement));
    ASSERT_TRUE(back.front().datasets.contains(dataset::base_mod_probs));

    // Passed again to a server that calls it differently and splits off a sub-read.
    ServerOptions coarser;
    // The stride of 10 instead of 5 makes the second call differ from the first, so leftovers
    // cannot pass for new results.
    coarser.model_stride = 10;
    coarser.sub_reads_per_read = 1;
    Engine second(coarser);
    second.connect();
    ASSERT_EQ(second.client->pass_read(back.front(), LONG_WAIT_MS), ClientQueueReadsResult::success);
    EXPECT_TRUE(second.client->finish_by(0));

    const ReadList reads = second.completed();
    ASSERT_EQ(tags_of(reads), "1:0 1:1");
    auto settings = call_settings();
    settings.model_stride = 10;
    for (const auto& read : reads) {
        SCOPED_TRACE(read.sub_tag);
        // With a single sub-read per read, the sub-read is expected to hold the call of all 4000
        // samples too, so one expectation serves both.
        const auto call = expected_call(1, 4000, settings);
        EXPECT_EQ(text_of(read, dataset::sequence), call.sequence);
        EXPECT_EQ(read.metadata.get_as_string("sequence_length"), std::to_string(call.sequence.size()));
        EXPECT_EQ(read.metadata.get_as_string("model_stride"), "10");
        // The new reply has a value for the alphabet and overwrites the old one, whereas it has no
        // context, so the old context must be removed.
        EXPECT_EQ(read.metadata.get_as_string("base_mod_alphabet"), "");
        EXPECT_FALSE(read.metadata.exists("base_mod_context"));
    }
    EXPECT_EQ(dataset_keys(reads.front()),
              (std::vector<dataset>{dataset::raw_data, dataset::sequence, dataset::qstring}));
    EXPECT_EQ(dataset_keys(reads.back()), (std::vector<dataset>{dataset::sequence, dataset::qstring}));
}

TEST(Client, SubReadsPerReadAreBounded) {
    // The sub-reads and then their read in one completed batch: up to the bound they are taken.
    for (const size_t count : {MAX_SUB_READS_PER_READ, MAX_SUB_READS_PER_READ + 1}) {
        SCOPED_TRACE(count);
        // One element more than there are sub-reads: the last keeps sub-tag 0 and stands for the
        // read itself. At the bound of 64 that makes a batch of 65.
        std::vector<CalledBlockFields> blocks(count + 1);
        // Sub-tags start at 1 because 0 is the read, so sub-tag 1 goes to index 0.
        for (size_t sub = 1; sub <= count; ++sub) {
            blocks[sub - 1].sub_tag = static_cast<uint32_t>(sub);
        }
        Engine engine(test_support::with_faults(
                {{GET_FIRST_CALLED_BLOCK, 1, Fault::raw_reply, UNSET, test_support::completed_batch_frame(blocks)}}));
        engine.connect();
        ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
        const bool within = count <= MAX_SUB_READS_PER_READ;
        EXPECT_EQ(engine.client->finish_by(0), within);

        const ReadList completed = engine.completed();
        if (within) {
            ASSERT_EQ(completed.size(), count + 1);
            // The read was the last element of the batch but comes first in the completed list,
            // ahead of its sub-reads.
            EXPECT_EQ(raw_samples(completed.front()), 1000u);
            for (auto it = std::next(completed.begin()); it != completed.end(); ++it) {
                EXPECT_NE(it->sub_tag, 0u);
                EXPECT_TRUE(has_results(*it));
                EXPECT_FALSE(it->datasets.contains(dataset::raw_data));
            }
        } else {
            EXPECT_EQ(engine.error(), (ErrorState{ConnectionError::bad_reply,
                                                  "Server returned more than 64 sub-reads for read 1"}));
            ASSERT_EQ(tags_of(completed), "1:0");
            // A single sub-read too many drops all of them: the caller gets only the read it
            // passed, without results.
            EXPECT_FALSE(has_results(completed.front()));
        }
    }
}

TEST(Client, SubReadFloodEndsAtTheBound) {
    // Every pull brings another sub-read of the read, never the read itself.
    Engine engine(test_support::with_faults({{GET_FIRST_CALLED_BLOCK, 0, Fault::sub_read_flood, UNSET, ""}}));
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 3000), ClientQueueReadsResult::success);
    EXPECT_FALSE(engine.client->finish_by(0));

    EXPECT_EQ(engine.error(),
              (ErrorState{ConnectionError::bad_reply, "Server returned more than 64 sub-reads for read 1"}));
    // The bound's worth of sub-reads taken, then the one refused.
    EXPECT_EQ(engine.requests_of(GET_FIRST_CALLED_BLOCK).size(), MAX_SUB_READS_PER_READ + 1);
    const ReadList completed = engine.completed();
    // The 64 sub-reads already taken are discarded with the connection and not delivered without
    // their read.
    ASSERT_EQ(tags_of(completed), "1:0");
    EXPECT_FALSE(has_results(completed.front()));
    EXPECT_EQ(raw_samples(completed.front()), 3000u);
}

// Without an id the client could not sign its later requests, so the reply is refused as a bad one
// and not tried again.
TEST(Client, ConnectedWithoutAClientIdIsABadReply) {
    Engine engine(test_support::with_faults(
            {answer(CONNECT, CONNECTED, ">client_uid=>server_version=7.3.9>minimap_version=2.26")}));
    engine.connect();
    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(), (ErrorState{ConnectionError::bad_reply, "Could not parse CONNECTED message data"}));
    EXPECT_EQ(engine.requests_of(CONNECT).size(), 1u);
    // No connection was established, so there is none to take leave of; after a bad reply on a
    // running connection a DISCONNECT does go out.
    EXPECT_TRUE(engine.requests_of(DISCONNECT).empty());
}

TEST(Client, ReadsTheServerLostComeBackWithoutResults) {
    test_support::LogCapture log;
    // The reads are lost at the first pull. By then read 1 has been pushed, while read 2 may still
    // be on its way, which is why only read 1 is known to come back uncalled.
    Engine engine(test_support::with_faults({{GET_FIRST_CALLED_BLOCK, 1, Fault::lose_reads, UNSET, ""}}));
    engine.connect();
    for (const uint64_t tag : {1u, 2u}) {
        ASSERT_EQ(pass(*engine.client, tag, 1000), ClientQueueReadsResult::success);
    }
    EXPECT_FALSE(engine.client->finish_by(0));
    // Losing reads is no connection error: the worker goes on and ends in the ordinary way, and
    // finish_by returning false is what tells the caller.
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);

    std::map<uint64_t, bool> results;
    for (const auto& read : engine.completed()) {
        EXPECT_FALSE(results.contains(read.read_tag)) << "twice: " << read.read_tag;
        results[read.read_tag] = has_results(read);
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results.at(1));
    const auto lines = log.lines();
    // Counts lines and not reads, so the loss must be reported once, not again with each later
    // pull.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("One or more reads has been lost on the server.") != std::string::npos;
                            }),
              1);
}

// The buffer gets its limits when the client is built and is not replaced on connect. A new one
// made at that point would lose a read accepted just before.
TEST(Client, ReadBufferIsConfiguredBeforeReadsAreAccepted) {
    EngineSettings settings;
    settings.max_reads_queued = 7;
    Engine engine({}, settings);
    const auto before = engine.client->get_read_buffer();
    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::detail::ConcreteStateLogger logger(records);
    before->report_state(logger);
    std::map<std::string, boost::any> values;
    for (const auto& record : records) {
        values[record.name] = record.value;
    }
    // The cast needs the exact stored type and throws on another, so a change of the member's type
    // has to be followed here.
    EXPECT_EQ(boost::any_cast<unsigned long>(values.at("m_max_input_queue_size")), 7u);
    // The trailing blank belongs to the reported name; without it the lookup would throw.
    EXPECT_EQ(boost::any_cast<unsigned long>(values.at("m_block_size ")), BLOCK);

    engine.connect();
    // A read accepted at once stays in the buffer that serves the connection.
    ASSERT_EQ(pass(*engine.client, 1, 50), ClientQueueReadsResult::success);
    EXPECT_EQ(engine.client->get_read_buffer(), before);
    EXPECT_EQ(engine.client->num_completed_reads(), 1u);
    EXPECT_TRUE(engine.client->finish_by(0));
    const ReadList reads = engine.completed();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(has_results(reads.front()));
}

// With the server gone, the worker spends its time in attempts and in the pauses between them.
// Each way of stopping has to cut that short, as the reconnect window of 24 hours would not run
// out.
TEST(Client, StopIsSeenBetweenConnectionAttempts) {
    enum class Stop { finish, disconnect, destroy };
    for (const Stop stop : {Stop::finish, Stop::disconnect, Stop::destroy}) {
        SCOPED_TRACE(static_cast<int>(stop));
        ServerOptions options;
        options.hold_results_until_no_more_data = true;
        EngineSettings settings;
        // Waiting out this window would hang the test.
        settings.reconnect_timeout = std::chrono::hours(24);
        Engine engine(options, settings);
        engine.connect();
        // The held result keeps this read outstanding during the reconnection, so the test can
        // also see it handed back.
        ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
        engine.wait_for(PASS_FIRST_RAW_BLOCK, 1);
        engine.fixture.server().stop();
        // Connected (a busy machine may have timed an attempt out before), then a new attempt.
        const auto reconnecting = [](const std::vector<test_support::Notification>& seen) {
            const auto is = [](ClientStatus status) {
                return [status](const test_support::Notification& change) { return change.new_status == status; };
            };
            const auto connected = std::find_if(seen.begin(), seen.end(), is(ClientStatus::connected));
            // The second search starts at the connected entry. If there is none it starts at the
            // end of the list and finds nothing, so the preparing_connection of the first attempt
            // does not count.
            return std::find_if(connected, seen.end(), is(ClientStatus::preparing_connection)) != seen.end();
        };
        // The condition is checked again on the returned list, so a wait that ended without it
        // fails here and not in a later check.
        ASSERT_TRUE(reconnecting(engine.recorder.wait_until(reconnecting)));

        switch (stop) {
        case Stop::finish:
            // When its second is over, finish reports the outage as a time-out. A disconnect asked
            // for by the caller ends without an error instead.
            EXPECT_FALSE(engine.client->finish_by(1));
            EXPECT_EQ(engine.status(), ClientStatus::error);
            EXPECT_EQ(engine.error().error, ConnectionError::timed_out);
            break;
        case Stop::disconnect:
            engine.client->disconnect();
            EXPECT_EQ(engine.status(), ClientStatus::disconnected);
            break;
        case Stop::destroy:
            engine.client.reset();
            // The client no longer exists, so there are no completed reads to ask for; the
            // destructor having returned is the result.
            continue;
        }
        const ReadList reads = engine.completed();
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_FALSE(has_results(reads.front()));
    }
}

// The timeout is checked before anything else happens: the status stays disconnected, reads are
// still refused, and the server sees no request.
TEST(Client, ZeroQueryTimeoutIsRefused) {
    Engine engine;
    EXPECT_EQ(test_support::thrown_text<std::invalid_argument>(
                      [&] { engine.client->connect(engine.fixture.endpoint(), 0, LOAD_TIMEOUT_S, connection_info()); }),
              "The query timeout must be above 0 ms.");
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    EXPECT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_TRUE(engine.fixture.server().requests().empty());
}

// An attempt that fails by time-out takes up time of its own, but a wrong answer comes back at
// once. Pauses between attempts keep the client from flooding the server for the length of the
// window.
TEST(Client, AttemptsThatFailAtOnceArePaced) {
    EngineSettings settings;
    settings.reconnect_timeout = std::chrono::seconds(3);
    // Every probe is answered, wrongly: each attempt fails at once.
    Engine engine(test_support::with_faults({answer(HEARTBEAT_PING, RAW_BLOCK_ACCEPTED)}), settings);
    const auto start = std::chrono::steady_clock::now();
    engine.connect();
    // The call returns only after the whole window, because a failed probe is tried again and does
    // not count as final.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);

    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(), (ErrorState{ConnectionError::timed_out,
                                          "Failed to establish connection with address: " + engine.fixture.endpoint()}));
    const auto probes = engine.requests_of(HEARTBEAT_PING);
    // Unpaced, a window of 3 s holds thousands of such attempts.
    ASSERT_GE(probes.size(), 3u);
    EXPECT_LE(probes.size(), 15u);
    // Each attempt starts at least its pause after the one before, the pause doubling. The server
    // sees them with the latency of setting up a socket, which the first one pays most and a
    // loaded machine makes uneven, so the pauses are checked over the whole run, not one by one.
    auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(2 * Client::FIRST_RETRY_PAUSE);
    std::chrono::steady_clock::duration pauses{0};
    // Adds up the pauses after probe 1, doubling up to the longest allowed. With four probes it
    // adds two: twice and four times the first pause, unless the cap comes earlier.
    for (size_t i = 2; i < probes.size(); ++i) {
        pauses += pause;
        pause = std::min<std::chrono::steady_clock::duration>(2 * pause, Client::LONGEST_RETRY_PAUSE);
    }
    EXPECT_GE(probes.back().received_at - probes[1].received_at, pauses / 2);
}

// The callback has neither arguments nor a result, so it reports through these two.
std::atomic<int> g_callback_calls{0};
std::string g_callback_thread;

void recording_callback() {
    // Linux limits a thread name to 15 characters and a terminating null, and the call wants room
    // for all 16.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    g_callback_thread = name;
    // Counted after the name is stored: a thread that sees the new count in the atomic also sees
    // the finished name.
    ++g_callback_calls;
}

void throwing_callback() {
    throw std::runtime_error("callback broke");
}

// Throws something that is not a std::exception, so the client has no text to quote and reports an
// unknown exception.
void throwing_something_else() {
    throw 42;
}

TEST(Client, ThreadStartCallbackRunsOnceOrEndsTheWorkerCleanly) {
    // Reset because globals outlive the test and the count must start at 0 when the tests are
    // repeated in one process.
    g_callback_calls = 0;
    {
        EngineSettings settings;
        settings.callback = &recording_callback;
        Engine engine({}, settings);
        engine.connect();
        EXPECT_TRUE(engine.client->finish_by(0));
        EXPECT_EQ(g_callback_calls.load(), 1);
        EXPECT_EQ(g_callback_thread, "client_worker");
    }
    struct Case {
        Client::ThreadStartCallback callback;
        std::string message;
    };
    const std::vector<Case> cases = {
            {&throwing_callback, "Exception thrown in thread start callback: callback broke"},
            {&throwing_something_else, "Exception thrown in thread start callback: unknown exception"},
    };
    for (const auto& c : cases) {
        test_support::LogCapture log;
        EngineSettings settings;
        settings.callback = c.callback;
        Engine engine({}, settings);
        // A callback that throws does not throw out of connect; the call returns and the failure
        // is found in the state.
        engine.connect();
        EXPECT_EQ(engine.status(), ClientStatus::error);
        EXPECT_EQ(engine.error(), (ErrorState{ConnectionError::failed, c.message}));
        EXPECT_NE(log.text().find("Connection error. [failed] " + c.message), std::string::npos);
        // The callback runs before the worker first contacts the server, so its failure leaves no
        // request behind.
        EXPECT_TRUE(engine.fixture.server().requests().empty());
        EXPECT_EQ(engine.recorder.statuses(2),
                  (std::vector<ClientStatus>{ClientStatus::preparing_connection, ClientStatus::error}));
        EXPECT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::not_accepting_reads);
        // The worker has ended already, but disconnect still takes the state from error back to
        // disconnected.
        engine.client->disconnect();
        EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    }
}

TEST(Client, ThrowingStateHandlerDoesNotStopTheWork) {
    test_support::LogCapture log;
    test_support::ServerFixture fixture;
    // Built without an Engine, because a state takes only one change handler and an Engine has
    // already registered its recorder.
    Client client(BLOCK, 20, 10, false, nullptr);
    std::atomic<int> calls{0};
    client.get_connection_state().register_change_handler(
            [&calls](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
                ++calls;
                // Thrown at each change, from the first to the last. The read must be called and
                // the client must finish as if the handler had worked.
                throw std::runtime_error("handler broke");
            });
    client.connect(fixture.endpoint(), TIMEOUT_MS, LOAD_TIMEOUT_S, connection_info());
    auto read = make_read(1, 1000);
    ASSERT_EQ(client.pass_read(read, LONG_WAIT_MS), ClientQueueReadsResult::success);
    EXPECT_TRUE(client.finish_by(0));
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::disconnected);
    ReadList reads;
    client.get_completed_reads(reads, interfaces::ReadPriority::LOW_PRIORITY);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(has_results(reads.front()));
    EXPECT_NE(log.text().find("handler broke"), std::string::npos);
}

// --- The rest of the client's contract ---

TEST(Client, ReadsAreRefusedBeforeConnectAndAfterTheWorkerEnds) {
    // Unlike a lost reply, a bad request is an answer about the request itself, so sending it
    // again on a new connection would not help.
    Engine engine(test_support::with_faults({{PASS_FIRST_RAW_BLOCK, 1, Fault::bad_request, UNSET, "no"}}));
    // Before connect there is no worker to serve the queue, so the read is refused at once and not
    // held for a later connection.
    EXPECT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::not_accepting_reads);
    engine.connect();
    ASSERT_EQ(pass(*engine.client, 1, 1000), ClientQueueReadsResult::success);
    // A bad request ends the worker at its first occurrence, without reconnecting.
    EXPECT_FALSE(engine.client->finish_by(0));
    EXPECT_EQ(engine.status(), ClientStatus::error);
    EXPECT_EQ(engine.error(),
              (ErrorState{ConnectionError::bad_request, "Bad request message: PASS_FIRST_RAW_BLOCK. no"}));
    EXPECT_EQ(engine.requests_of(CONNECT).size(), 1u);
    auto read = make_read(2, 1000);
    EXPECT_EQ(engine.client->pass_read(read, LONG_WAIT_MS), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_EQ(raw_samples(read), 1000u);

    engine.client->disconnect();
    EXPECT_EQ(engine.status(), ClientStatus::disconnected);
    // Read 1 was accepted and is returned, even after the disconnect. Read 2 was refused and must
    // not appear here.
    EXPECT_EQ(tags_of(engine.completed()), "1:0");
}

TEST(Client, ReadChecksLeaveTheReadsWithTheCaller) {
    Engine engine;
    engine.connect();
    auto read = make_read(1, 1000);
    // The id is read before the buffer takes anything, so the exception leaves the read with the
    // caller, signal included.
    read.metadata.remove("read_id");
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { (void)engine.client->pass_read(read, 0); }),
              "Key 'read_id' not found.");
    EXPECT_EQ(raw_samples(read), 1000u);

    ReadList reads;
    reads.push_back(make_read(2, 1000));
    // A tag must be unique within a list, as replies are matched to reads by tag. The second read
    // spoils the whole list, and the first is not taken either.
    reads.push_back(make_read(2, 1000));
    EXPECT_THROW((void)engine.client->pass_reads(reads, 0), std::invalid_argument);
    EXPECT_EQ(tags_of(reads), "2:0 2:0");
    // Checks that throw in the caller's thread do not touch the worker: the connection still
    // finishes normally, with nothing outstanding.
    EXPECT_TRUE(engine.client->finish_by(0));
}

TEST(Client, ConnectionDetailsAndStateReport) {
    Engine engine;
    EXPECT_FALSE(engine.client->connection_status_is_active());
    engine.connect();
    EXPECT_TRUE(engine.client->connection_status_is_active());
    EXPECT_EQ(engine.client->get_connected_info().client_uid, "client-1");
    // The names of several devices arrive as one text, separated by a bar.
    EXPECT_EQ(engine.client->get_connected_info().gpu_names, "Test GPU A|Test GPU B");
    EXPECT_EQ(engine.client->get_basecalling_config().model_version_id, "model_dna_fast@v1.0.0");
    EXPECT_EQ(engine.client->get_alignment_sam_header(), "");

    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::detail::ConcreteStateLogger logger(records);
    engine.client->report_state(logger);
    // The records are checked by position, so the order in which the client reports its members is
    // part of what is tested. The read buffer reports a section of its own, whose end is the last
    // record.
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0].name, "m_client_connection_state");
    EXPECT_EQ(boost::any_cast<std::string>(records[0].value), "connected");
    EXPECT_EQ(records[1].name, "m_accept_data");
    EXPECT_TRUE(boost::any_cast<bool>(records[1].value));
    EXPECT_EQ(records[2].name, "m_max_read_failures");
    EXPECT_EQ(boost::any_cast<unsigned long>(records[2].value), 10u);
    EXPECT_EQ(records[3].type, common::diagnostics::state::StateRecordType::section_start);
    EXPECT_EQ(records[3].name, "ReadBuffer");
    EXPECT_EQ(records.back().type, common::diagnostics::state::StateRecordType::section_end);
    engine.client->disconnect();
}

// Names in number order; the mapping from the read buffer's results is in the exported tests.
TEST(Client, QueueResultTexts) {
    // The index is the number of the enumerator, so a new or moved value in the enumeration has to
    // be entered at the same place here.
    const char* const names[] = {"success", "not_accepting_reads", "queue_full"};
    for (uint32_t number = 0; number < std::size(names); ++number) {
        EXPECT_EQ(to_string(static_cast<ClientQueueReadsResult>(number)), names[number]);
    }
    // 3 is the first number without a name; converting it throws instead of returning some default
    // text.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                      [] { (void)to_string(static_cast<ClientQueueReadsResult>(3)); }),
              "unrecognised PassReadResult");
}

}  // namespace
}  // namespace seq_relay
