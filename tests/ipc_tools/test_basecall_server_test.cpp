// The test basecall server answers what the client engine sends, in the order it sends it.

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/read_block_messages.h"
#include "ipc_tools/request_broker.h"
#include "common/child_process.h"
#include "server_fixture.h"
#include "support/server_program.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <sys/wait.h>

namespace ipc_tools {
namespace {

using test_server::Fault;
using test_server::FaultRule;

// Only waited out when a test goes wrong.
constexpr unsigned TIMEOUT_MS = 1000;
// The server accepts a CONNECT naming a configuration after a LOAD_CONFIG for it; before that it
// answers INVALID_CONFIG.
const std::string CONFIG = "cfg_dna_fast";
const std::string MODBASE_CONFIG = "cfg_dna_fast_modbase";

// One client connection to the server, talking through a request broker as the engine does.
class TestClient {
public:
    // A shorter time-out is set after a first probe with the long one, so that a slow first
    // connection (under a sanitizer on a loaded machine, say) does not fail the short probe.
    explicit TestClient(const std::string& endpoint, unsigned timeout_ms = TIMEOUT_MS) {
        m_broker.prepare_connection(endpoint, TIMEOUT_MS);
        // With the default time-out there is no second probe, so the server's log starts with a
        // single HEARTBEAT_PING. The handshake test relies on that when it compares the whole log.
        if (timeout_ms != TIMEOUT_MS) {
            m_broker.prepare_connection(endpoint, timeout_ms);
        }
    }

    // Puts this client's uid into the request. The uid is empty until connect() has run, which is
    // how the load requests before CONNECT go out.
    Message send(MessageType type, uint32_t value = 0, const std::string& text = "") {
        Message request(type, m_uid, value, text);
        return send(request);
    }
    // The broker empties the request when it sends it, so a caller that needs the same message
    // twice must copy it first. Error replies do not come back from here: the broker raises them
    // as BadRequest, TimeoutError and the like.
    Message send(Message& request) {
        Message reply;
        m_broker.send_request(request, reply);
        return reply;
    }
    // Loads the configuration and connects; the files are loaded first when given.
    std::string connect(ConnectionInfo info) {
        // Loading comes before CONNECT because the server refuses a connection that names
        // something not loaded. SUCCESS is expected at the first try, so on a server set to answer
        // LOADING the caller must use up those replies beforehand, as RunsAsAProgram does.
        EXPECT_EQ(send(LOAD_CONFIG, 0, info.config).get_type(), SUCCESS);
        if (!info.align_ref.empty()) {
            EXPECT_EQ(send(LOAD_INDEX, 0, info.align_ref).get_type(), SUCCESS);
        }
        if (!info.bed_file.empty()) {
            EXPECT_EQ(send(LOAD_BED, 0, info.bed_file).get_type(), SUCCESS);
        }
        const Message reply = send(CONNECT, 2, info.build_connection_string());
        EXPECT_EQ(reply.get_type(), CONNECTED);
        const auto connected =
                ConnectedInfo::parse(reply.get_message_data()->content_as_SimpleReplyData()->text()->str());
        EXPECT_TRUE(connected);
        // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used in one
        // that returns a value. The result is therefore tested again before it is dereferenced; a
        // reply that does not parse leaves the uid empty.
        m_uid = connected ? connected->client_uid : "";
        return m_uid;
    }
    std::string connect(const std::string& config = CONFIG) {
        ConnectionInfo info;
        info.config = config;
        info.client_name = "test";
        return connect(std::move(info));
    }
    const std::string& uid() const { return m_uid; }
    RequestBroker& broker() { return m_broker; }

private:
    RequestBroker m_broker;
    // Kept after a DISCONNECT or a server restart, so later requests still carry the old uid and
    // the tests can see the server reject it.
    std::string m_uid;
};

std::string reply_text(const Message& reply) {
    // An absent string field is a null pointer in flatbuffers; it is returned as empty text. The
    // result is a copy and may outlive the reply.
    const auto* text = reply.get_message_data()->content_as_SimpleReplyData()->text();
    return text != nullptr ? text->str() : "";
}

// The pointer leads into the reply's own buffer, so the reply must stay alive while the block is
// used. It is null when the reply holds another kind of content.
const vexil_ipc::ReadBlockData* block_of(const Message& reply) {
    return reply.get_message_data()->content_as_ReadBlockData();
}

TEST(TestBasecallServer, AnswersTheHandshakeInTheClientsOrder) {
    test_server::ServerOptions options;
    options.loading_replies = 2;
    test_support::ServerFixture fixture(options);
    const std::string reference = fixture.file("ref.idx");
    const std::string bed = fixture.file("regions.bed");
    std::ofstream(reference) << "index";
    std::ofstream(bed) << "chr1\t1\t2\n";

    TestClient client(fixture.endpoint());
    // Repeats a load until the answer is something other than LOADING and returns the answers in
    // order. A failure ends the loop too and then shows up in the comparison. A new request is
    // built for each try, since sending empties the message.
    auto load = [&](MessageType type, const std::string& text) {
        std::vector<MessageType> replies;
        do {
            replies.push_back(client.send(type, 0, text).get_type());
        } while (replies.back() == LOADING);
        return replies;
    };
    // With loading_replies at 2, a load takes three requests. The same list is expected for the
    // configuration, the index and the bed file, so the count must start afresh for each of them.
    const std::vector<MessageType> loaded = {LOADING, LOADING, SUCCESS};
    EXPECT_EQ(load(LOAD_CONFIG, CONFIG), loaded);

    const Message configs = client.send(GET_CONFIGS, 0, CONFIG);
    ASSERT_EQ(configs.get_type(), RETURN_CONFIGS);
    const auto* entries = configs.get_message_data()->content_as_ConfigData()->configs();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->Get(0)->model_version_id()->str(), "model_dna_fast@v1.0.0");
    EXPECT_FALSE(entries->Get(0)->duplex());

    // The text after ":>" holds aligner options. They are not part of the index's name:
    // GET_INDICES below must return the bare path.
    EXPECT_EQ(load(LOAD_INDEX, reference + ":>minimap_opt_string=-k 15"), loaded);
    const Message indices = client.send(GET_INDICES);
    const auto* index_entries = indices.get_message_data()->content_as_ConfigData()->indices();
    ASSERT_EQ(index_entries->size(), 1u);
    EXPECT_EQ(index_entries->Get(0)->name()->str(), reference);
    EXPECT_TRUE(index_entries->Get(0)->sam_header()->str().starts_with("@HD"));
    EXPECT_EQ(load(LOAD_BED, bed), loaded);

    ConnectionInfo info;
    info.config = CONFIG;
    info.client_name = "handshake";
    info.align_ref = reference;
    info.bed_file = bed;
    info.options.insert("align_ref", reference);
    info.options.insert("bed_file", bed);
    const std::string connection_string = info.build_connection_string();
    const Message connected = client.send(CONNECT, 0, connection_string);
    ASSERT_EQ(connected.get_type(), CONNECTED);
    const auto parsed = ConnectedInfo::parse(reply_text(connected));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->client_uid.empty());
    EXPECT_EQ(parsed->server_version, "7.3.9+test");

    Message query = create_query_request(QueryCode::internal_state);
    const Message state = client.send(query);
    ASSERT_EQ(state.get_type(), RESPONSE);
    rapidjson::Document document;
    document.Parse(reply_text(state).c_str());
    ASSERT_TRUE(document.IsObject());
    const auto& devices = document["ServerInformation"]["CUDA Devices"];
    // Collected in a set so that the order in which the devices are listed does not matter.
    std::set<std::string> names;
    for (const auto& device : devices.GetObject()) {
        names.insert(device.value["name"].GetString());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Test GPU A", "Test GPU B"}));

    // This is a copy of the log taken before the second CONNECT further down, so it ends with the
    // QUERY.
    const auto requests = fixture.server().requests();
    std::vector<MessageType> types;
    for (const auto& request : requests) {
        types.push_back(request.type);
    }
    EXPECT_EQ(types, (std::vector<MessageType>{HEARTBEAT_PING, LOAD_CONFIG, LOAD_CONFIG, LOAD_CONFIG, GET_CONFIGS,
                                                LOAD_INDEX, LOAD_INDEX, LOAD_INDEX, GET_INDICES, LOAD_BED, LOAD_BED,
                                                LOAD_BED, CONNECT, QUERY}));
    // The probe uses the uid "0", which needs no connected client. The indices below follow from
    // the list above: one ping, three LOAD_CONFIG, GET_CONFIGS, three LOAD_INDEX, GET_INDICES and
    // three LOAD_BED fill 0 to 11, so CONNECT is 12 and QUERY 13.
    EXPECT_EQ(requests[0].client_uid, "0");
    EXPECT_EQ(requests[12].text, connection_string);
    EXPECT_EQ(requests[13].value, 1u);

    // Every CONNECT makes a new client.
    const Message again = client.send(CONNECT, 0, connection_string);
    EXPECT_NE(ConnectedInfo::parse(reply_text(again))->client_uid, parsed->client_uid);
    // The first client was never disconnected, so both count, although they share one connection.
    EXPECT_EQ(fixture.server().connected_clients(), 2u);
}

TEST(TestBasecallServer, RefusesWhatItCannotServe) {
    test_server::ServerOptions options;
    options.missing_files = {"/no/such.idx"};
    options.invalid_aligner_options = {"-k 999"};
    test_support::ServerFixture fixture(options);
    TestClient client(fixture.endpoint());
    struct Case {
        MessageType request;
        std::string text;
        MessageType reply;
    };
    // The rows run in order against one server, and what an earlier row loads stays loaded. The
    // same configuration gives INVALID_CONFIG before the LOAD_CONFIG row, while the last row can
    // connect because of it. Index and bed file are never loaded here, so naming them in a CONNECT
    // is refused.
    const Case cases[] = {
            {LOAD_CONFIG, "no_such_config", REQUEST_FAILED},
            {LOAD_INDEX, "/no/such.idx", REQUEST_FAILED},
            {LOAD_BED, "/no/such.idx", REQUEST_FAILED},
            {LOAD_INDEX, "/ref.idx:>minimap_opt_string=-k 999", INVALID_ALIGNER_OPTIONS},
            {CONNECT, CONFIG + ":>client_name=x", INVALID_CONFIG},
            {LOAD_CONFIG, CONFIG, SUCCESS},
            {CONNECT, CONFIG + ":>barcode_kits=kit_24_dual NOPE", INVALID_BARCODE_KIT},
            {CONNECT, CONFIG + ":>align_ref=/other.idx", INVALID_INDEX},
            {CONNECT, CONFIG + ":>bed_file=/other.bed", INVALID_BED},
            {CONNECT, CONFIG + ":>barcode_kits=kit_24_dual", CONNECTED},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(client.send(entry.request, 0, entry.text).get_type(), entry.reply) << entry.text;
    }
    // These stand outside the table because the broker turns the server's answer into an exception
    // and there is no reply type to compare. The answer did arrive, so the same connection serves
    // the next request.
    EXPECT_THROW(client.send(CONNECT, 0, CONFIG + ":>timeout_interval=x"), BadRequest);
    EXPECT_THROW(client.send(QUERY, 7), BadRequest);
    // Replies sent as requests are no requests.
    EXPECT_THROW(client.send(SUCCESS), BadRequest);
}

TEST(TestBasecallServer, OneShotQueries) {
    test_support::ServerFixture fixture;
    TestClient client(fixture.endpoint());
    // Asked for before connect(), so with an empty uid: the list of kits needs no connected
    // client.
    const Message kits = client.send(GET_BARCODE_KITS);
    ASSERT_EQ(kits.get_type(), RETURN_CONFIGS);
    const auto* definitions = kits.get_message_data()->content_as_ConfigData()->barcode_kits();
    ASSERT_EQ(definitions->size(), 2u);
    EXPECT_EQ(definitions->Get(0)->kit_name()->str(), "kit_24_dual");
    EXPECT_TRUE(definitions->Get(0)->both_ends());
    EXPECT_EQ(definitions->Get(1)->last_index(), 96);
    EXPECT_TRUE(definitions->Get(1)->naming_flag());

    client.connect();
    // Built after connect() because the batch carries the uid that connect() sets.
    Message batch = create_read_batch_message([] {
        std::vector<interfaces::ReadHolder> reads;
        reads.push_back(test_server::make_raw_read(1, 200));
        reads.push_back(test_server::make_raw_read(2, 300));
        return reads;
    }(), client.uid());
    EXPECT_EQ(client.send(batch).get_type(), BATCH_ACCEPTED);
    const Message stats = client.send(GET_STATISTICS);
    ASSERT_EQ(stats.get_type(), RETURN_STATISTICS);
    const auto* server_stats = stats.get_message_data()->content_as_ServerStats();
    // The statistics count reads, not messages: one batch with two reads adds two, here and in the
    // client's own entry.
    EXPECT_EQ(server_stats->lifetime_reads_in(), 2u);
    ASSERT_EQ(server_stats->clients()->size(), 1u);
    EXPECT_EQ(server_stats->clients()->Get(0)->input_read_count(), 2u);
}

// Reads back one called read: its first block, then GET_NEXT_CALLED_BLOCK for the rest.
struct CalledRead {
    uint32_t read_tag = 0;
    // 0 for the read itself; its sub-reads count from 1.
    uint32_t sub_tag = 0;
    // As stated by the first block; it decides how many further blocks are requested.
    uint32_t num_blocks = 0;
    std::string sequence;
    std::string qstring;
    // Stays empty when the server sends no moves.
    std::vector<uint8_t> moves;
    // Stays empty when the blocks carry no base modifications; otherwise holds several values per
    // base, one after another.
    std::vector<uint8_t> probs;
};

// Expects a called read to be waiting and to come back by itself, not in a completed batch. A
// request value of 1 asks for the moves. The first reply gives the block count, and its read tag
// and strand id then name the read in the follow-up requests.
CalledRead pull_called_read(TestClient& client, bool moves) {
    CalledRead result;
    const Message first = client.send(GET_FIRST_CALLED_BLOCK, moves ? 1 : 0);
    EXPECT_EQ(first.get_type(), RETURN_FIRST_CALLED_BLOCK);
    const auto* block = block_of(first);
    result.read_tag = block->read_tag();
    result.sub_tag = block->sub_tag();
    result.num_blocks = block->num_blocks();
    // Joins the blocks in the order they arrive. Moves and base modifications are optional fields,
    // null when absent, so they are checked before they are read.
    auto append = [&](const vexil_ipc::CalledBlockData* called) {
        result.sequence += called->sequence()->str();
        result.qstring += called->qstring()->str();
        if (called->moves() != nullptr) {
            result.moves.insert(result.moves.end(), called->moves()->begin(), called->moves()->end());
        }
        if (called->base_mods() != nullptr) {
            result.probs.insert(result.probs.end(), called->base_mods()->probs()->begin(),
                                called->base_mods()->probs()->end());
        }
    };
    append(block->called_block());
    const std::string strand_id = block->strand_id()->str();
    // Starts at 1 because block 0 came with the first reply: a read of three blocks takes two more
    // requests.
    for (uint32_t index = 1; index < result.num_blocks; ++index) {
        const Message next = client.send(GET_NEXT_CALLED_BLOCK, result.read_tag, strand_id);
        EXPECT_EQ(next.get_type(), RETURN_NEXT_CALLED_BLOCK);
        append(block_of(next)->called_block());
    }
    return result;
}

TEST(TestBasecallServer, CallsRawBlocksDeterministicallyAcrossSeveralBlocks) {
    test_server::ServerOptions options;
    options.called_blocks_per_read = 3;
    options.sub_reads_per_read = 1;
    test_support::ServerFixture fixture(options);
    TestClient client(fixture.endpoint());
    client.connect(MODBASE_CONFIG);

    const auto read = test_server::make_raw_read(42, 256001);
    // One sample more than the block size gives two messages, of 256000 samples and of 1. They
    // must be sent in order, the first block before the next one.
    for (auto& message : create_raw_block_messages(read, 256000, client.uid())) {
        EXPECT_EQ(client.send(message).get_type(), RAW_BLOCK_ACCEPTED);
    }
    const auto requests = fixture.server().requests();
    ASSERT_GE(requests.size(), 2u);
    // Counted from the end, since the log begins with the probe and the requests of connect(). The
    // size check above keeps the index from running below zero.
    EXPECT_EQ(requests[requests.size() - 2].type, PASS_FIRST_RAW_BLOCK);
    EXPECT_EQ(requests.back().type, PASS_NEXT_RAW_BLOCK);
    EXPECT_EQ(requests.back().block_index, 1u);
    EXPECT_EQ(requests.back().read_tag, 42u);

    // The sub-read comes first, then the read itself.
    const CalledRead sub_read = pull_called_read(client, true);
    EXPECT_EQ(sub_read.read_tag, 42u);
    EXPECT_EQ(sub_read.sub_tag, 1u);
    const CalledRead called = pull_called_read(client, true);
    EXPECT_EQ(called.sub_tag, 0u);
    EXPECT_EQ(called.num_blocks, 3u);
    // One sub-read and the read itself have been fetched, which is everything this read produces,
    // so nothing may be left.
    EXPECT_EQ(client.send(GET_FIRST_CALLED_BLOCK, 1).get_type(), NONE_PENDING);

    test_server::ReceivedRead received;
    received.read_tag = 42;
    received.samples.resize(256001);
    // Rebuilds the signal of the read sent above. The counter is an int16_t and wraps: 32767 is
    // followed by -32768, as in the samples that make_raw_read produces.
    std::iota(received.samples.begin(), received.samples.end(), int16_t{0});
    test_server::CallSettings settings;
    settings.moves = true;
    settings.modbase_alphabet = "A C m";
    // The expected result is computed in this process from the same signal and settings, so the
    // comparison shows that calling is repeatable and that joining three blocks loses nothing.
    const auto expected = test_server::call_read(received, 0, received.samples.size(), settings);
    EXPECT_EQ(called.sequence, expected.sequence);
    EXPECT_EQ(called.qstring, expected.qstring);
    EXPECT_EQ(called.moves, expected.moves);
    EXPECT_EQ(called.probs, expected.probs);
    // The alphabet "A C m" has three entries, which gives three probabilities for each base.
    EXPECT_EQ(called.probs.size(), called.sequence.size() * 3);
    // Integer division: 256001 / 5 is 51200, and the one sample left over adds no move.
    EXPECT_EQ(called.moves.size(), 256001u / 5);
    EXPECT_EQ(sub_read.sequence, expected.sequence);  // one sub-read covers the whole signal

    // Without the moves flag no moves come back.
    for (auto& message : create_raw_block_messages(test_server::make_raw_read(43, 500), 256000, client.uid())) {
        client.send(message);
    }
    (void)pull_called_read(client, false);
    // With one sub-read per read, the call above fetched the sub-read of read 43; this one fetches
    // the read itself.
    EXPECT_TRUE(pull_called_read(client, false).moves.empty());
}

TEST(TestBasecallServer, ReturnsBarcodingAndAlignmentResults) {
    test_support::ServerFixture fixture;
    std::ofstream(fixture.file("ref.idx")) << "index";
    std::ofstream(fixture.file("r.bed")) << "bed";
    TestClient client(fixture.endpoint());
    ConnectionInfo info;
    info.config = CONFIG;
    info.align_ref = fixture.file("ref.idx");
    info.bed_file = fixture.file("r.bed");
    info.options.insert("barcode_kits", std::string("kit_24_dual"));
    // The paths are given twice: the fields above make connect() load the files, and the options
    // name them for the connection.
    info.options.insert("align_ref", info.align_ref);
    info.options.insert("bed_file", info.bed_file);
    client.connect(info);
    for (auto& message : create_raw_block_messages(test_server::make_raw_read(11, 1000), 256000, client.uid())) {
        client.send(message);
    }
    const Message reply = client.send(GET_FIRST_CALLED_BLOCK, 0);
    ASSERT_EQ(reply.get_type(), RETURN_FIRST_CALLED_BLOCK);
    const auto* block = block_of(reply);
    EXPECT_EQ(block->read_id()->str(), "read-11");
    // The duration is the number of samples sent, 1000, which also fits in a single raw block.
    EXPECT_EQ(block->duration(), 1000u);
    const auto* called = block->called_block();
    EXPECT_EQ(called->barcoding()->kit()->str(), "kit_24_dual");
    EXPECT_EQ(called->barcoding()->arrangement()->str(), "barcode12");
    ASSERT_EQ(called->alignments()->size(), 1u);
    const auto* hit = called->alignments()->Get(0);
    EXPECT_EQ(hit->genome()->str(), "test_contig_1");
    EXPECT_EQ(hit->bed_hits(), 1);
    EXPECT_TRUE(hit->bed_lines()->str().starts_with("test_contig_1\t"));
    // The first three tab-separated columns of a SAM record: read name, flags (0 for a plain
    // forward match) and reference name.
    EXPECT_TRUE(hit->sam_record()->str().starts_with("read-11\t0\ttest_contig_1\t"));
    EXPECT_EQ(called->model_version_id()->str(), "model_dna_fast@v1.0.0");
}

TEST(TestBasecallServer, BatchesComeBackAsCompletedBatchesWithSubReadsFirst) {
    test_server::ServerOptions options;
    options.sub_reads_per_read = 2;
    test_support::ServerFixture fixture(options);
    TestClient client(fixture.endpoint());
    client.connect();
    std::vector<interfaces::ReadHolder> reads;
    reads.push_back(test_server::make_raw_read(7, 400));
    reads.push_back(test_server::make_raw_read(8, 600));
    Message batch = create_read_batch_message(reads, client.uid());
    EXPECT_EQ(client.send(batch).get_type(), BATCH_ACCEPTED);
    EXPECT_EQ(fixture.server().requests().back().batch_size, 2u);

    const Message reply = client.send(GET_FIRST_CALLED_BLOCK, 0);
    // Reads sent as a batch come back together in one reply, not through
    // RETURN_FIRST_CALLED_BLOCK.
    ASSERT_EQ(reply.get_type(), RETURN_COMPLETED_BATCH);
    const auto* called = reply.get_message_data()->content_as_ReadBatchData()->reads();
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    for (const auto* read : *called) {
        tags.emplace_back(read->read_tag(), read->sub_tag());
        EXPECT_GT(read->duration(), 0u);
        // Reads in a batch are whole, so there is nothing to fetch with GET_NEXT_CALLED_BLOCK.
        EXPECT_EQ(read->num_blocks(), 1u);
    }
    // Two reads with two sub-reads each make six entries. They are grouped by read, with the read
    // itself, sub tag 0, closing its group.
    EXPECT_EQ(tags, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}, {7, 2}, {7, 0}, {8, 1}, {8, 2}, {8, 0}}));
}

TEST(TestBasecallServer, HoldsResultsUntilNoMoreData) {
    test_server::ServerOptions options;
    options.hold_results_until_no_more_data = true;
    test_support::ServerFixture fixture(options);
    TestClient client(fixture.endpoint());
    client.connect();
    for (auto& message : create_raw_block_messages(test_server::make_raw_read(1, 300), 256000, client.uid())) {
        client.send(message);
    }
    // The read has been accepted but is held back, so this answer does not depend on how fast the
    // server calls it. NO_MORE_DATA releases it.
    EXPECT_EQ(client.send(GET_FIRST_CALLED_BLOCK).get_type(), NONE_PENDING);
    EXPECT_EQ(client.send(NO_MORE_DATA).get_type(), SUCCESS);
    EXPECT_EQ(client.send(GET_FIRST_CALLED_BLOCK).get_type(), RETURN_FIRST_CALLED_BLOCK);
    EXPECT_EQ(client.send(DISCONNECT).get_type(), DISCONNECTED);
    EXPECT_EQ(fixture.server().connected_clients(), 0u);
    // The server no longer knows the uid after DISCONNECT. The broker reports that answer as a
    // TimeoutError at once, without waiting for a time-out.
    EXPECT_THROW(client.send(GET_FIRST_CALLED_BLOCK), TimeoutError);
}

TEST(TestBasecallServer, InjectedFaultsDuringReads) {
    test_support::ServerFixture fixture(test_support::with_faults({
            FaultRule{PASS_FIRST_RAW_BLOCK, 1, Fault::not_ready, UNSET, ""},
            FaultRule{GET_FIRST_CALLED_BLOCK, 2, Fault::lose_reads, UNSET, ""},
    }));
    TestClient client(fixture.endpoint());
    client.connect();
    auto messages = create_raw_block_messages(test_server::make_raw_read(1, 300), 256000, client.uid());
    // Sending empties the message, and a block refused with NOT_READY has to be sent again, so the
    // first try uses a copy.
    Message copy = messages[0].copy();
    EXPECT_EQ(client.send(copy).get_type(), NOT_READY);
    EXPECT_EQ(client.send(messages[0]).get_type(), RAW_BLOCK_ACCEPTED);
    // This is the first GET_FIRST_CALLED_BLOCK and is served normally. The rule for lose_reads
    // names the second one, which comes after read 2 has been sent.
    EXPECT_EQ(client.send(GET_FIRST_CALLED_BLOCK).get_type(), RETURN_FIRST_CALLED_BLOCK);

    for (auto& message : create_raw_block_messages(test_server::make_raw_read(2, 300), 256000, client.uid())) {
        client.send(message);
    }
    const Message lost = client.send(GET_FIRST_CALLED_BLOCK);
    ASSERT_EQ(lost.get_type(), NONE_PENDING);
    EXPECT_EQ(lost.get_message_data()->content_as_SimpleReplyData()->value(), 1u);
    // Asked once more to show that the lost read does not turn up later.
    EXPECT_EQ(client.send(GET_FIRST_CALLED_BLOCK).get_type(), NONE_PENDING);

    // A restart forgets every client; the probe still works.
    fixture.server().forget_clients();
    // The old uid is unknown after the restart, which the broker raises as a TimeoutError. The
    // ping with "0" belongs to no client and still succeeds on the same connection.
    EXPECT_THROW(client.broker().do_ping_server(client.uid()), TimeoutError);
    client.broker().do_ping_server("0");
}

TEST(TestBasecallServer, DroppedReplyFollowsTheServedRequest) {
    test_support::ServerFixture fixture(
            test_support::with_faults({FaultRule{GET_FIRST_CALLED_BLOCK, 1, Fault::drop_reply, UNSET, ""}}));
    // Waits out the lost reply.
    TestClient client(fixture.endpoint(), 250);
    client.connect();
    for (auto& message : create_raw_block_messages(test_server::make_raw_read(1, 300), 256000, client.uid())) {
        client.send(message);
    }
    // The broker waits four polls before it gives up, so with polls of 250 ms this takes about a
    // second.
    EXPECT_THROW(client.send(GET_FIRST_CALLED_BLOCK), TimeoutError);
    // The read went out with the lost reply; a REQ socket that timed out needs a new connection.
    TestClient again(fixture.endpoint());
    // The new connection has no uid of its own, so the request is built with the first client's.
    // That client is still known to the server, as its state does not hang on the socket.
    const Message next(GET_FIRST_CALLED_BLOCK, client.uid(), 0, "");
    Message request = next.copy();
    // NONE_PENDING, not the read: the server had served the request before it dropped the reply,
    // so the read is gone.
    EXPECT_EQ(again.send(request).get_type(), NONE_PENDING);
}

TEST(TestBasecallServer, RunsAsAProgram) {
    test_support::TempDir directory;
    const std::string endpoint = test_support::ipc_endpoint(directory);
    test_support::ServerProgram program(SEQ_RELAY_TEST_SERVER, endpoint, {"--loading-replies", "1"});
    // The program prints its endpoint once it serves.
    ASSERT_EQ(program.start(), endpoint);
    TestClient client(endpoint);
    // The single LOADING reply is used up here, because connect() below loads the same
    // configuration again and expects SUCCESS straight away.
    EXPECT_EQ(client.send(LOAD_CONFIG, 0, CONFIG).get_type(), LOADING);
    EXPECT_EQ(client.send(LOAD_CONFIG, 0, CONFIG).get_type(), SUCCESS);
    const std::string first_uid = client.connect();

    // What remains after the scheme is the path of the socket file, which must exist while the
    // program runs and be gone once it has stopped.
    const std::string socket_file = endpoint.substr(std::string("ipc://").size());
    EXPECT_TRUE(std::filesystem::exists(socket_file));
    // A wait status, not an exit code: WEXITSTATUS has a meaning only if WIFEXITED holds, that is,
    // if the program ended by itself and not through a signal.
    const int status = program.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_file));

    // A new run at the address takes none of the earlier run's clients for its own.
    ASSERT_EQ(program.start(), endpoint);
    TestClient again(endpoint);
    // LOADING again shows that the new process starts without the configuration its predecessor
    // had loaded. The reply also has to be used up before connect().
    EXPECT_EQ(again.send(LOAD_CONFIG, 0, CONFIG).get_type(), LOADING);
    // Were uids handed out the same way in each run, an old client could be mistaken for a new
    // one. The old uid must therefore differ from the new one and be unknown to the new run.
    EXPECT_NE(again.connect(), first_uid);
    EXPECT_THROW(again.broker().do_ping_server(first_uid), TimeoutError);
}

TEST(TestBasecallServer, ProgramExplainsItsOptions) {
    test_support::TempDir directory;
    const auto help = test_support::run_child(SEQ_RELAY_TEST_SERVER, {"--help"}, directory.path());
    EXPECT_TRUE(help.exited_with(0));
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: seq_relay_test_server --endpoint ADDRESS")) << help.out;
    for (const char* option : {"--endpoint", "--loading-replies", "--called-blocks", "--sub-reads", "--alignments",
                               "--model-stride", "--no-batches", "--hold-results", "--modbase-context",
                               "--invalid-text-read", "--fault", "--help"}) {
        // The line break and two spaces match an option at the start of its own line in the list,
        // so a mention in the usage line or in another option's text does not count.
        EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos) << option;
    }
}

TEST(TestBasecallServer, ProgramNamesWhatIsWrongWithItsCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // An endpoint is given in all rows but the last, so that the message is about the option under
    // test and not about a missing endpoint. Numbers must be whole and use up the entire text, so
    // "3x", "-1" and "" are refused; 4294967296 is 2^32, one more than 32 bits can hold.
    const Case cases[] = {
            {{"--endpoint", "ipc:///x", "--verbose"}, "unknown option '--verbose'"},
            {{"--endpoint", "ipc:///x", "--called-blocks", "3x"}, "--called-blocks: not a whole number: '3x'"},
            {{"--endpoint", "ipc:///x", "--sub-reads", "-1"}, "--sub-reads: not a whole number: '-1'"},
            {{"--endpoint", "ipc:///x", "--model-stride", "4294967296"}, "--model-stride: out of range"},
            {{"--endpoint", "ipc:///x", "--invalid-text-read", ""}, "--invalid-text-read: not a whole number: ''"},
            {{"--endpoint", "ipc:///x", "--loading-replies"}, "--loading-replies needs a value: N"},
            {{"--endpoint", "ipc:///x", "--fault", "PASS_READ_BATCH:x:silence"}, "--fault: not a whole number: 'x'"},
            {{"--endpoint", "ipc:///x", "--fault", "PASS_READ_BATCH:1:crash"}, "--fault: not a fault: 'crash'"},
            {{"--endpoint", "ipc:///x", "--fault", "PASS_BATCH:1:silence"}, "--fault: not a message type: 'PASS_BATCH'"},
            {{"--endpoint", "ipc:///x", "--fault", "CONNECT:1"}, "--fault: expected REQUEST:OCCURRENCE:KIND[:REPLY]"},
            {{"--hold-results"}, "--endpoint is required"},
    };
    test_support::TempDir directory;
    for (const auto& entry : cases) {
        const auto result = test_support::run_child(SEQ_RELAY_TEST_SERVER, entry.arguments, directory.path());
        // A wrong command line ends the program with status 2, nothing on standard output and the
        // reason on standard error. Only the start of the error text is compared, so more may
        // follow it.
        EXPECT_TRUE(result.exited_with(2)) << entry.error;
        EXPECT_EQ(result.out, "") << entry.error;
        EXPECT_TRUE(result.err.starts_with("seq_relay_test_server: " + entry.error)) << result.err;
    }
}

}  // namespace
}  // namespace ipc_tools
