/*
 * Serves basecall clients over a ZeroMQ router socket from one thread, answering with fabricated
 * calls and, on demand, with faults. serve() receives a frame, handle() records it and either
 * applies a fault rule or passes it to dispatch(), and the answer goes out at once or after a set
 * delay. A client loads a configuration before it connects; its raw reads then move from receiving
 * to completed, are called in expand_completed() when results are asked for, and leave through
 * outgoing and in_flight. The records, fault rules and clients are shared with the threads that
 * use the public methods, so m_mutex guards them. The socket belongs to the serving thread once
 * start() has launched it.
 */
#include "test_server/test_basecall_server.h"

#include "common/thread_name.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/connection_string.h"
#include "ipc_tools/ipc_tools.h"

#include <zmq_addon.hpp>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

// libzmq is not built with ThreadSanitizer, so the hand-over of message bytes between its I/O
// thread and the threads that send and receive is invisible to it. Every program that talks to
// this server links this file, and this hook keeps those reports out of its runs.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libzmq.so\n";
}

namespace test_server {

using ipc_tools::Message;
using ipc_tools::MessageType;

namespace {

// load_file() skips only the colon, so the options text it hands on still begins with '>'.
const std::string CONFIG_SEPARATOR = ":>";
const std::string MINIMAP_OPTIONS_KEY = "minimap_opt_string";

Message reply(MessageType type, const std::string& text = "", uint32_t value = 0) {
    return Message(type, "", value, text);
}

// The transfer needs a message it can change, which is why callers first put their reply in a
// named variable.
zmq::message_t to_frame(Message& message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    return frame;
}

// The content must already be built in the same builder. The id string is created before the
// MessageData table is begun, as FlatBuffers does not allow a string to be built inside an open
// table. An empty id leaves the field out.
Message finish(flatbuffers::FlatBufferBuilder& builder, const std::string& client_uid, vexil_ipc::Content type,
               flatbuffers::Offset<void> content) {
    const auto uid = client_uid.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(client_uid);
    const vexil_ipc::ProtocolVersion version(ipc_tools::CURRENT_VERSION_MAJOR, ipc_tools::CURRENT_VERSION_MINOR,
                                             ipc_tools::CURRENT_VERSION_PATCH);
    vexil_ipc::FinishMessageDataBuffer(builder, vexil_ipc::CreateMessageData(builder, &version, uid, type, content));
    return Message(builder);
}

// A string field that the sender left out reads as null, and counts as empty here.
std::string text_of(const flatbuffers::String* text) {
    return text != nullptr ? text->str() : std::string();
}

// Brings different spellings of one path together: "/data/./a.bed" and "/data/x/../a.bed" both
// give "/data/a.bed" when no links are involved. The file need not exist, and a path that cannot
// be resolved comes back unchanged.
std::string canonical(const std::string& path) {
    std::error_code error;
    const auto result = std::filesystem::weakly_canonical(path, error);
    return error ? path : result.string();
}

// Splits at runs of whitespace, so doubled blanks give no empty words and a blank text gives an
// empty list.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// The block's samples join the signal where they lie: the requests outlive the calls made from
// the read.
void append_samples(ReceivedRead& read, const vexil_ipc::ReadBlockData& block) {
    if (const auto* samples = block.samples()) {
        read.pieces.emplace_back(samples->data(), samples->size());
    }
}

// Takes the read's ids, scaling and times from this one block and starts the pieces with its
// samples. For a read of several blocks this must be the first; expand_completed() appends the
// samples of the others.
ReceivedRead received_read(const vexil_ipc::ReadBlockData& block) {
    ReceivedRead read;
    read.read_tag = block.read_tag();
    read.read_id = text_of(block.read_id());
    read.strand_id = text_of(block.strand_id());
    read.duration = block.duration();
    read.daq_offset = block.daq_offset();
    read.daq_scaling = block.daq_scaling();
    read.sampling_rate = block.sampling_rate();
    read.start_time = block.start_time();
    read.num_kelburn_events = block.num_kelburn_events();
    append_samples(read, block);
    return read;
}

}  // namespace

// The fault rules get a list of their own, which add_fault() extends while the server runs.
TestBasecallServer::TestBasecallServer(ServerOptions options)
    : m_options(std::move(options)), m_context(1), m_faults(m_options.faults) {}

// A std::thread that is destroyed while joinable ends the program, so the serving thread has to be
// joined first.
TestBasecallServer::~TestBasecallServer() {
    stop();
}

// Binds on the calling thread, so a bad or occupied address throws here and endpoint() is already
// valid when this returns.
void TestBasecallServer::start() {
    m_socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::router);
    // Without this, ending the context could wait for replies that a vanished client will not
    // collect.
    m_socket->set(zmq::sockopt::linger, 0);
    std::string endpoint = m_options.endpoint;
    if (endpoint.ends_with(":0")) {
        endpoint.replace(endpoint.size() - 1, 1, "*");
    }
    m_socket->bind(endpoint);
    {
        std::lock_guard lock(m_mutex);
        // The socket reports the address it really bound, with the port it was given in place of a
        // wildcard.
        m_endpoint = m_socket->get(zmq::sockopt::last_endpoint);
    }
    if (m_endpoint.starts_with("ipc://")) {
        struct stat status {};
        if (::stat(m_endpoint.c_str() + 6, &status) == 0) {
            m_socket_path = m_endpoint.substr(6);
            m_socket_device = status.st_dev;
            m_socket_inode = status.st_ino;
        }
    }
    // The socket moves to the serving thread; starting the thread orders the hand-over.
    m_thread = std::thread([this] { serve(); });
}

// Does nothing if the server was not started or has already been stopped. The context stays shut
// down afterwards, so the same object cannot be started again.
void TestBasecallServer::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // Ends the blocking receive on the serving thread with ETERM.
    m_context.shutdown();
    m_thread.join();
    // ZeroMQ leaves the file behind when the context ends under the socket.
    struct stat status {};
    // Removes the file only while it is still the one this server bound. A server that has taken
    // over the path has a file with another inode, and deleting that would cut it off from new
    // clients.
    if (!m_socket_path.empty() && ::stat(m_socket_path.c_str(), &status) == 0 && status.st_dev == m_socket_device &&
        status.st_ino == m_socket_inode) {
        ::unlink(m_socket_path.c_str());
    }
}

// Gives the address as bound, so a test that asked for a free port learns the real one here.
std::string TestBasecallServer::endpoint() const {
    std::lock_guard lock(m_mutex);
    return m_endpoint;
}

// Returns a copy made under the lock, since the serving thread keeps appending. It stays empty
// when record_requests is off.
std::vector<RequestRecord> TestBasecallServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<MessageType> TestBasecallServer::request_types() const {
    std::lock_guard lock(m_mutex);
    std::vector<MessageType> types;
    types.reserve(m_requests.size());
    for (const auto& record : m_requests) {
        types.push_back(record.type);
    }
    return types;
}

// Counts from the start of the server, not from this call, and returns false on a time-out.
// handle() keeps the mutex until the request is served, so its effects are in place when this
// returns true, though its reply may not have been sent yet. With record_requests off only a count
// of 0 can be met.
bool TestBasecallServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_request_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

// Like wait_for_requests(), but recounts the whole record on each wake-up and looks at one type
// only.
bool TestBasecallServer::wait_for_requests_of(MessageType type, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_request_arrived.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                 [type](const RequestRecord& record) { return record.type == type; })) >=
               count;
    });
}

// The rule's occurrence is compared with the count since the server started: a rule for occurrence
// 1, added after the first such request, no longer fires. Earlier rules that match the same
// request take precedence.
void TestBasecallServer::add_fault(FaultRule rule) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back(std::move(rule));
}

// The clients' waiting reads and results go with them, while the lifetime totals stay. A later
// request under one of the old ids is answered CLIENT_NOT_RECOGNISED.
void TestBasecallServer::forget_clients() {
    std::lock_guard lock(m_mutex);
    m_clients.clear();
}

// Clients that went away without DISCONNECT still count, because nothing here expires them.
size_t TestBasecallServer::connected_clients() const {
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

// Alternates between sending held replies that have come due and serving one incoming request. It
// ends when stop() shuts the context down, which surfaces as ETERM in whichever socket call comes
// next or is blocking.
void TestBasecallServer::serve() {
    // Named, so that profiles and benchmarks can tell the server's time from the client's.
    brim::util::set_thread_name("test_server");
    while (true) {
        std::vector<zmq::message_t> parts;
        try {
            zmq::pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
            // Held replies go out first, and the time until the next one limits the wait; -1 waits
            // without limit. A result of 0 means that time ran out, so the loop goes round to send
            // what is now due.
            if (zmq::poll(&item, 1, std::chrono::milliseconds(send_due_replies())) == 0) {
                continue;
            }
            if (!zmq::recv_multipart(*m_socket, std::back_inserter(parts))) {
                continue;
            }
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) {
                break;
            }
            // Other errors, such as a wait interrupted by a signal, do not end the server.
            continue;
        }
        // A REQ peer sends its identity, an empty delimiter and one frame.
        if (parts.size() != 3 || parts[1].size() != 0) {
            continue;
        }
        std::chrono::milliseconds delay{0};
        // The mutex is held only inside handle(), not while sending. An empty answer means the
        // client gets no reply and is left to its own time-out.
        auto answer = handle(std::move(parts[2]), delay);
        if (!answer) {
            continue;
        }
        if (delay.count() > 0) {
            // The router finds its peer by the identity frame, so it is kept with the answer. The
            // loop carries on meanwhile, and an undelayed reply to another client may overtake
            // this one.
            m_delayed_replies.push_back({std::chrono::steady_clock::now() + delay, std::move(parts[0]),
                                         std::move(*answer)});
            continue;
        }
        try {
            // The reply mirrors the request's three parts: identity for the router, empty
            // delimiter for the REQ peer, then the message. An error other than ETERM loses only
            // this reply.
            m_socket->send(parts[0], zmq::send_flags::sndmore);
            m_socket->send(zmq::message_t(), zmq::send_flags::sndmore);
            m_socket->send(*answer, zmq::send_flags::none);
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) {
                break;
            }
        }
    }
    // Closed on the thread that used it, since ZeroMQ sockets must not be shared between threads,
    // and before the context is destroyed, as ending a context waits for its open sockets.
    m_socket.reset();
}

// Sends the held replies whose time has come and returns the milliseconds until the next, or -1 if
// none is left, ready for use as a poll time-out.
long TestBasecallServer::send_due_replies() {
    // Held replies go out in the order they came: one behind a longer delay waits for it.
    while (!m_delayed_replies.empty()) {
        auto& next = m_delayed_replies.front();
        const auto now = std::chrono::steady_clock::now();
        if (next.due > now) {
            // Rounded up: with 0.4 ms left, rounding down would give a time-out of 0 and the loop
            // would spin until the reply was due. 2.3 ms becomes 3.
            return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(next.due - now).count());
        }
        try {
            m_socket->send(next.identity, zmq::send_flags::sndmore);
            m_socket->send(zmq::message_t(), zmq::send_flags::sndmore);
            m_socket->send(next.frame, zmq::send_flags::none);
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) {
                // Leaves the shutdown to serve(), whose handler ends the loop. After another error
                // the reply is given up and removed below, so it cannot block those behind it.
                throw;
            }
        }
        m_delayed_replies.pop_front();
    }
    return -1;
}

// Records and counts the request, then lets the first matching fault rule answer it or serves it
// normally. Everything runs under one lock, so other threads see a request either not begun or
// fully handled. The delay is left untouched when the request's type has none.
std::optional<zmq::message_t> TestBasecallServer::handle(zmq::message_t&& frame, std::chrono::milliseconds& delay) {
    std::lock_guard lock(m_mutex);
    RequestRecord record;
    record.received_at = std::chrono::steady_clock::now();
    // Takes over the frame, and the data read below points into it. It sits behind a pointer
    // because a raw block or batch is later moved into the client and kept there until its reads
    // are called.
    auto request = std::make_unique<ReceivedRequest>(std::move(frame));
    record.type = request->type();
    // For an unreadable request this text ends up in dispatch()'s BAD_REQUEST reply. A simple
    // request replaces it with its own text below.
    record.text = request->error();
    if (const auto* data = request->data()) {
        record.client_uid = text_of(data->client_uid());
        if (const auto* simple = data->content_as_SimpleRequestData()) {
            record.value = simple->value();
            record.text = text_of(simple->text());
        } else if (const auto* block = data->content_as_ReadBlockData()) {
            record.read_tag = block->read_tag();
            record.sub_tag = block->sub_tag();
            record.block_index = block->block_index();
            record.duration = block->duration();
            record.samples = block->samples() != nullptr ? block->samples()->size() : 0;
            record.start_time = block->start_time();
        } else if (const auto* batch = data->content_as_ReadBatchData()) {
            if (const auto* reads = batch->reads(); reads != nullptr && reads->size() > 0) {
                // A batch is recorded under the tag of its first read; an empty batch keeps the
                // record's defaults.
                record.read_tag = reads->Get(0)->read_tag();
                record.batch_size = reads->size();
            }
        }
    }
    if (m_options.record_requests) {
        // Recorded before the fault rules are looked at, so a request that gets no answer still
        // shows up and wakes the waits.
        m_requests.push_back(record);
        m_request_arrived.notify_all();
    }

    if (const auto held = m_options.reply_delays.find(record.type); held != m_options.reply_delays.end()) {
        // Set before a fault is chosen, so that faulty replies are held back as well.
        delay = held->second;
    }
    // Counts requests that meet a fault too, and goes on when recording is off. The increment
    // comes first, so the first request of a type has occurrence 1.
    const size_t occurrence = ++m_request_counts[record.type];
    for (const auto& rule : m_faults) {
        // The first match in list order decides. A rule with occurrence 0 therefore hides later
        // rules for the same type: "every one: silence" ahead of "third: not_ready" leaves the
        // third silent too.
        if (rule.request == record.type && (rule.occurrence == 0 || rule.occurrence == occurrence)) {
            // The request takes full effect, so passed reads are queued and fetched results are
            // gone from the queue, while the client sees only silence. This tests what it does
            // when it asks again.
            if (rule.fault == Fault::drop_reply) {
                (void)dispatch(request, record);
                return std::nullopt;
            }
            return apply_fault(rule, record.client_uid);
        }
    }
    Message answer = dispatch(request, record);
    return to_frame(answer);
}

// Stands in for dispatch(), so the request itself is not served. The caller must hold m_mutex,
// since some faults change the clients.
std::optional<zmq::message_t> TestBasecallServer::apply_fault(const FaultRule& rule, const std::string& client_uid) {
    switch (rule.fault) {
    case Fault::silence:
    case Fault::drop_reply:
        return std::nullopt;
    case Fault::short_frame:
        // The lengths are given because these literals contain zero bytes, at which a plain C
        // string would end. They are written in two pieces because a hex escape would otherwise
        // take in the digits that follow it. Seven bytes are one short of a FlatBuffers root
        // offset and file identifier.
        return zmq::message_t(std::string_view("\x08\x00\x00\x00" "002", 7));
    case Fault::foreign_frame:
        return zmq::message_t(std::string_view("\x0c\x00\x00\x00" "0022" "\x00\x00\x00\x00\x00\x00\x00\x00", 16));
    case Fault::corrupt_frame:
        return zmq::message_t(std::string_view("\xff\xff\x00\x00" "0021", 8));
    case Fault::bad_request: {
        Message answer = reply(ipc_tools::BAD_REQUEST, rule.text);
        return to_frame(answer);
    }
    case Fault::not_ready: {
        Message answer = reply(ipc_tools::NOT_READY);
        return to_frame(answer);
    }
    case Fault::forget_clients: {
        // Works on m_clients directly: forget_clients() would lock the mutex that handle() already
        // holds.
        m_clients.clear();
        Message answer = reply(ipc_tools::CLIENT_NOT_RECOGNISED);
        return to_frame(answer);
    }
    case Fault::lose_reads: {
        // The client itself stays connected and its read counts are kept; only its reads and
        // results disappear, at every stage from half-received to half-fetched. An unknown client
        // gets the same answer.
        if (const auto client = m_clients.find(client_uid); client != m_clients.end()) {
            client->second.receiving.clear();
            client->second.completed.clear();
            client->second.outgoing.clear();
            client->second.in_flight.reset();
        }
        Message answer = reply(ipc_tools::NONE_PENDING, "", 1);
        return to_frame(answer);
    }
    case Fault::reply_with: {
        Message answer = reply(rule.reply, rule.text);
        return to_frame(answer);
    }
    case Fault::raw_reply:
        return zmq::message_t(rule.text.data(), rule.text.size());
    case Fault::sub_read_flood:
        return flood_sub_read(client_uid);
    }
    return std::nullopt;
}

// Looks at the oldest completed entry without removing it, so the same read can yield a new
// sub-read on each request. Reads that have already been expanded into results are not considered.
zmq::message_t TestBasecallServer::flood_sub_read(const std::string& client_uid) {
    const auto found = m_clients.find(client_uid);
    if (found == m_clients.end() || found->second.completed.empty()) {
        Message answer = reply(ipc_tools::NONE_PENDING);
        return to_frame(answer);
    }
    // A completed entry holds at least one request: pass_block() moves a read there only after
    // adding a block, and pass_batch() skips empty batches. That is also why the first read of a
    // batch can be taken below.
    const auto* data = found->second.completed.front().requests.front()->data();
    const auto* block = data->content_as_ReadBlockData();
    if (block == nullptr) {
        block = data->content_as_ReadBatchData()->reads()->Get(0);
    }
    const ReceivedRead read = received_read(*block);
    const CallSettings settings = call_settings(found->second, false);
    const FakeCall call = call_read(read, 0, read.signal_size(), settings);
    // The counter is shared by the whole server, so a sub tag does not recur for another client
    // either. One block is asked for, since only the first message is sent.
    auto messages = called_block_messages(read, ++m_flood_sub_tags, call, settings, 1, client_uid);
    return to_frame(messages.front());
}

// Works in two stages: requests that need no connected client are answered first, then the client
// is looked up for the rest. The request is passed by reference because passing reads moves it
// into the client, so answers are built from the record.
Message TestBasecallServer::dispatch(Request& request, const RequestRecord& record) {
    using namespace ipc_tools;
    switch (record.type) {
    case UNSET:
    case INVALID_PROTOCOL:
        return reply(BAD_REQUEST, "Could not read the request. " + record.text);
    case HEARTBEAT_PING:
        // The connection probe and the one-shot queries ping without a client id.
        if (record.client_uid.empty() || record.client_uid == "0" || m_clients.contains(record.client_uid)) {
            return reply(HEARTBEAT_ECHO);
        }
        return reply(CLIENT_NOT_RECOGNISED);
    case LOAD_CONFIG:
    case LOAD_INDEX:
    case LOAD_BED:
        return load_file(record.type, record.text);
    case GET_CONFIGS:
        return get_configs(record.text);
    case GET_INDICES:
        return get_indices();
    case GET_BARCODE_KITS:
        return get_barcode_kits();
    case GET_STATISTICS:
        return get_statistics();
    case QUERY:
        return query(record.value);
    case CONNECT:
        return connect(record.text, record.value);
    case TERMINATE:
        // Only the reply is given; the server keeps running until stop().
        return reply(SHUTTING_DOWN);
    default:
        break;
    }

    // The lookup may fail here. The next switch returns for an unknown client and for types that
    // are not requests, so the iterator is valid when it is dereferenced below.
    const auto found = m_clients.find(record.client_uid);
    switch (record.type) {
    case DISCONNECT:
    case PASS_FIRST_RAW_BLOCK:
    case PASS_NEXT_RAW_BLOCK:
    case PASS_READ_BATCH:
    case GET_FIRST_CALLED_BLOCK:
    case GET_NEXT_CALLED_BLOCK:
    case NO_MORE_DATA:
        if (found == m_clients.end()) {
            return reply(CLIENT_NOT_RECOGNISED);
        }
        break;
    default:
        return reply(BAD_REQUEST, "Not a request: " + message_type_as_string(record.type));
    }
    Client& client = found->second;
    switch (record.type) {
    case DISCONNECT:
        // Ends the client reference taken above, so nothing may use it after this.
        m_clients.erase(found);
        return reply(DISCONNECTED);
    case PASS_FIRST_RAW_BLOCK:
    case PASS_NEXT_RAW_BLOCK:
        return pass_block(client, request);
    case PASS_READ_BATCH:
        return pass_batch(client, request);
    case GET_FIRST_CALLED_BLOCK:
        // The request's value says whether move data is wanted: 1 means yes.
        return get_first_called_block(client, record.client_uid, record.value == 1);
    case GET_NEXT_CALLED_BLOCK:
        // Here the value carries the read tag and the text the strand id.
        return get_next_called_block(client, record.value, record.text);
    case NO_MORE_DATA:
        // Has an effect only with hold_results_until_no_more_data, and is not reset while the
        // client stays connected.
        client.no_more_data = true;
        return reply(SUCCESS);
    default:
        return reply(BAD_REQUEST);
    }
}

// Simulates a load without opening the file: known failures are answered first, then the
// configured number of LOADING replies, and only then is the name entered as loaded for connect()
// to find.
Message TestBasecallServer::load_file(MessageType type, const std::string& text) {
    std::string name = text;
    std::string minimap_options;
    if (type == ipc_tools::LOAD_INDEX) {
        if (const size_t separator = text.find(CONFIG_SEPARATOR); separator != std::string::npos) {
            name = text.substr(0, separator);
            // For "a.mmi:>rest" the name is "a.mmi" and the options are read from ">rest".
            const auto pairs = ipc_tools::connection_string::get_kvps(text.substr(separator + 1));
            if (!pairs) {
                return reply(ipc_tools::REQUEST_FAILED, "Could not read the aligner options: " + text);
            }
            if (const auto options = pairs->find(MINIMAP_OPTIONS_KEY); options != pairs->end()) {
                minimap_options = options->second;
            }
        }
    }
    if (type == ipc_tools::LOAD_CONFIG) {
        const bool known = std::any_of(m_options.configs.begin(), m_options.configs.end(),
                                       [&](const ConfigEntry& config) { return config.name == name; });
        if (!known) {
            return reply(ipc_tools::REQUEST_FAILED, "Basecall configuration not found: " + name);
        }
    } else if (m_options.missing_files.contains(name)) {
        // Compared as sent, so the option must list the same spelling of the path that the client
        // uses.
        return reply(ipc_tools::REQUEST_FAILED, "Could not load file: " + name);
    }
    if (!minimap_options.empty() && m_options.invalid_aligner_options.contains(minimap_options)) {
        return reply(ipc_tools::INVALID_ALIGNER_OPTIONS, "Invalid aligner options: " + minimap_options);
    }

    // Counted per type and name for the life of the server. With loading_replies at 2, the first
    // two loads of a file answer LOADING, the third and later ones SUCCESS. Refused loads returned
    // above and do not count.
    unsigned& given = m_loading_replies_given[ipc_tools::message_type_as_string(type) + "|" + name];
    if (given < m_options.loading_replies) {
        ++given;
        return reply(ipc_tools::LOADING);
    }
    if (type == ipc_tools::LOAD_CONFIG) {
        m_loaded_configs.insert(name);
    } else if (type == ipc_tools::LOAD_INDEX) {
        const std::string contig_lines = "@SQ\tSN:test_contig_1\tLN:1000000\n@SQ\tSN:test_contig_2\tLN:1000000\n";
        // The index is kept under the name as sent, which get_indices() reports back, with the
        // same two contigs whatever the file.
        m_loaded_indices[name] = "@HD\tVN:1.6\tSO:unsorted\n" + contig_lines;
    } else {
        m_loaded_bed_files.insert(canonical(name));
    }
    return reply(ipc_tools::SUCCESS);
}

// An empty name asks for all configurations. An unknown name gives an empty list, not an error.
Message TestBasecallServer::get_configs(const std::string& name) const {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<vexil_ipc::ConfigEntryData>> entries;
    for (const auto& config : m_options.configs) {
        if (name.empty() || config.name == name) {
            entries.push_back(vexil_ipc::CreateConfigEntryDataDirect(builder, config.name.c_str(),
                                                                      config.model_version_id.c_str(), config.duplex));
        }
    }
    const auto data = vexil_ipc::CreateConfigData(builder, builder.CreateVector(entries));
    return finish(builder, "", vexil_ipc::Content_ConfigData, data.Union());
}

Message TestBasecallServer::get_indices() const {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<vexil_ipc::AlignmentIndexData>> indices;
    for (const auto& [name, header] : m_loaded_indices) {
        indices.push_back(vexil_ipc::CreateAlignmentIndexDataDirect(builder, name.c_str(), header.c_str()));
    }
    // Indices, configurations and barcode kits travel in the same ConfigData table; an offset of 0
    // leaves a field out.
    const auto data = vexil_ipc::CreateConfigData(builder, 0, builder.CreateVector(indices));
    return finish(builder, "", vexil_ipc::Content_ConfigData, data.Union());
}

Message TestBasecallServer::get_barcode_kits() const {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<vexil_ipc::BarcodeKitDefinition>> kits;
    for (const auto& kit : m_options.barcode_kits) {
        kits.push_back(vexil_ipc::CreateBarcodeKitDefinitionDirect(builder, kit.kit_name.c_str(), kit.both_ends,
                                                                   kit.naming_flag, kit.first_index, kit.last_index,
                                                                   kit.pattern.c_str()));
    }
    const auto data = vexil_ipc::CreateConfigData(builder, 0, 0, 0, builder.CreateVector(kits));
    return finish(builder, "", vexil_ipc::Content_ConfigData, data.Union());
}

// The same lifetime totals fill both pairs of server counts. They include reads of clients that
// have since left, so they can exceed the sum over the clients listed.
Message TestBasecallServer::get_statistics() const {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<vexil_ipc::ClientStatsData>> clients;
    for (const auto& [uid, client] : m_clients) {
        clients.push_back(vexil_ipc::CreateClientStatsData(builder, static_cast<uint32_t>(client.reads_in),
                                                           static_cast<uint32_t>(client.reads_out)));
    }
    const auto stats = vexil_ipc::CreateServerStats(builder, m_lifetime_reads_in, m_lifetime_reads_out,
                                                    m_lifetime_reads_in, m_lifetime_reads_out,
                                                    builder.CreateVector(clients));
    return finish(builder, "", vexil_ipc::Content_ServerStats, stats.Union());
}

// Answers the one known code with a JSON document in the text of a simple reply, and others with
// BAD_REQUEST.
Message TestBasecallServer::query(uint32_t code) const {
    if (code != static_cast<uint32_t>(ipc_tools::QueryCode::internal_state)) {
        return reply(ipc_tools::BAD_REQUEST, "Unrecognised query code: " + std::to_string(code));
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("ServerInformation");
    writer.StartObject();
    writer.Key("Version");
    writer.String(m_options.server_version.c_str());
    writer.Key("MinimapVersion");
    writer.String(m_options.minimap_version.c_str());
    writer.Key("CUDA Devices");
    writer.StartObject();
    for (size_t device = 0; device < m_options.gpu_names.size(); ++device) {
        // Devices are numbered by their place in gpu_names: the default list gives "cuda:0" as
        // "Test GPU B" and "cuda:1" as "Test GPU A".
        writer.Key(("cuda:" + std::to_string(device)).c_str());
        writer.StartObject();
        writer.Key("name");
        writer.String(m_options.gpu_names[device].c_str());
        writer.EndObject();
    }
    writer.EndObject();
    writer.EndObject();
    writer.Key("Clients");
    writer.StartObject();
    for (const auto& [uid, client] : m_clients) {
        writer.Key(uid.c_str());
        writer.StartObject();
        writer.Key("client_name");
        writer.String(client.name.c_str());
        writer.Key("reads_in");
        writer.Uint64(client.reads_in);
        writer.Key("reads_out");
        writer.Uint64(client.reads_out);
        writer.EndObject();
    }
    writer.EndObject();
    writer.EndObject();
    return reply(ipc_tools::RESPONSE, buffer.GetString());
}

// Tries the name as sent first, then compares resolved paths, because the indices are stored under
// unresolved names.
bool TestBasecallServer::index_loaded(const std::string& path) const {
    if (m_loaded_indices.contains(path)) {
        return true;
    }
    const std::string wanted = canonical(path);
    return std::any_of(m_loaded_indices.begin(), m_loaded_indices.end(),
                       [&](const auto& index) { return canonical(index.first) == wanted; });
}

// Checks configuration, barcode kits, index and BED file in that order and reports the first
// failure only. The client is created after all checks pass, so a refused connection leaves
// nothing behind.
Message TestBasecallServer::connect(const std::string& text, uint32_t value) {
    std::string error;
    const auto info = ipc_tools::ConnectionInfo::parse(text, error);
    if (!info) {
        return reply(ipc_tools::BAD_REQUEST, error);
    }
    // Being listed in the options is not enough: LOAD_CONFIG must have answered SUCCESS for this
    // configuration.
    if (!m_loaded_configs.contains(info->config)) {
        return reply(ipc_tools::INVALID_CONFIG, "Configuration not loaded: " + info->config);
    }
    for (const auto& kit : split_words(info->barcode_kits)) {
        const bool known = std::any_of(m_options.barcode_kits.begin(), m_options.barcode_kits.end(),
                                       [&](const BarcodeKitEntry& entry) { return entry.kit_name == kit; });
        if (!known) {
            return reply(ipc_tools::INVALID_BARCODE_KIT, "Unknown barcode kit: " + kit);
        }
    }
    if (!info->align_ref.empty() && !index_loaded(info->align_ref)) {
        return reply(ipc_tools::INVALID_INDEX, "Alignment index not loaded: " + info->align_ref);
    }
    if (!info->bed_file.empty() && !m_loaded_bed_files.contains(canonical(info->bed_file))) {
        return reply(ipc_tools::INVALID_BED, "BED file not loaded: " + info->bed_file);
    }

    Client client;
    client.name = info->client_name;
    client.priority = value;
    client.barcode_kits = info->barcode_kits;
    client.align_ref = info->align_ref;
    client.bed_file = info->bed_file;
    bool* estimate_poly_a = nullptr;
    // Off when the option cannot be extracted, yields a null pointer or is false.
    client.estimate_poly_a = info->options.extract("estimate_poly_a", estimate_poly_a) && estimate_poly_a != nullptr &&
                             *estimate_poly_a;
    // Client ids are never reused, so a forgotten client stays unknown.
    const std::string uid = m_options.client_id_prefix + std::to_string(++m_next_client_number);
    client.config = info->config;
    m_clients.emplace(uid, std::move(client));

    ipc_tools::ConnectedInfo connected;
    connected.client_uid = uid;
    connected.server_version = m_options.server_version;
    connected.minimap_version = m_options.minimap_version;
    return reply(ipc_tools::CONNECTED, connected.create_message_string());
}

// Collects the blocks of a read under its tag, so the blocks of several reads may arrive
// interleaved. When the announced number is reached, the read moves to the completed queue and is
// counted.
Message TestBasecallServer::pass_block(Client& client, Request& request) {
    const auto* block = request->data()->content_as_ReadBlockData();
    const uint32_t read_tag = block->read_tag();
    PendingRead* pending = nullptr;
    if (request->type() == ipc_tools::PASS_FIRST_RAW_BLOCK) {
        pending = &client.receiving[read_tag];
        // A first block for a tag that is still being received starts that read afresh and drops
        // the blocks held so far.
        pending->blocks.clear();
        pending->num_blocks = std::max<uint32_t>(block->num_blocks(), 1);
    } else {
        const auto found = client.receiving.find(read_tag);
        // Blocks must come in order without gaps: with blocks 0 and 1 held, only index 2 is
        // accepted. A refused block leaves the read as it was.
        if (found == client.receiving.end() || block->block_index() != found->second.blocks.size()) {
            return reply(ipc_tools::BAD_REQUEST, "Unexpected block " + std::to_string(block->block_index()) +
                                                         " of read " + std::to_string(read_tag));
        }
        pending = &found->second;
    }
    pending->blocks.push_back(std::move(request));
    if (pending->blocks.size() >= pending->num_blocks) {
        CompletedEntry entry;
        entry.requests = std::move(pending->blocks);
        client.completed.push_back(std::move(entry));
        // Ends the pending pointer, so it comes after the blocks have been moved out.
        client.receiving.erase(read_tag);
        ++client.reads_in;
        ++m_lifetime_reads_in;
    }
    return reply(ipc_tools::RAW_BLOCK_ACCEPTED);
}

// A batch becomes one completed entry with a single request that holds all its reads. An empty
// batch is accepted but not queued, since later steps rely on a first read.
Message TestBasecallServer::pass_batch(Client& client, Request& request) {
    const auto* reads = request->data()->content_as_ReadBatchData()->reads();
    const size_t count = reads != nullptr ? reads->size() : 0;
    if (count > 0) {
        client.reads_in += count;
        m_lifetime_reads_in += count;
        CompletedEntry entry;
        entry.batch = true;
        entry.requests.push_back(std::move(request));
        client.completed.push_back(std::move(entry));
    }
    return reply(ipc_tools::BATCH_ACCEPTED);
}

// Gathers what the calls need from the server options and the client's connection. Only the first
// barcode kit is used, and alignments are made only for a client that connected with an index.
CallSettings TestBasecallServer::call_settings(const Client& client, bool moves) const {
    CallSettings settings;
    settings.moves = moves;
    settings.model_stride = m_options.model_stride;
    for (const auto& config : m_options.configs) {
        if (config.name == client.config) {
            settings.model_version_id = config.model_version_id;
            settings.modbase_alphabet = config.modbase_alphabet;
            settings.modbase_long_names = config.modbase_long_names;
            settings.modbase_context = config.modbase_context;
            settings.modbase_model_version_id = config.modbase_model_version_id;
        }
    }
    const auto kits = split_words(client.barcode_kits);
    settings.barcode_kit = kits.empty() ? std::string() : kits.front();
    settings.alignments = client.align_ref.empty() ? 0 : m_options.alignments_per_read;
    settings.bed_hits = !client.bed_file.empty();
    settings.estimate_poly_a = client.estimate_poly_a;
    return settings;
}

// Calls the oldest completed entry and queues its results; the caller must make sure there is one.
// The moves choice of the request that triggers this applies to all results made here, even those
// fetched by later requests.
void TestBasecallServer::expand_completed(Client& client, const std::string& client_uid, bool moves) {
    // Held in a local variable until the end, because the reads' pieces point into the request
    // frames it owns.
    CompletedEntry entry = std::move(client.completed.front());
    client.completed.pop_front();
    std::vector<ReceivedRead> reads;
    if (entry.batch) {
        for (const auto* block : *entry.requests.front()->data()->content_as_ReadBatchData()->reads()) {
            reads.push_back(received_read(*block));
        }
    } else {
        reads.push_back(received_read(*entry.requests.front()->data()->content_as_ReadBlockData()));
        // Later blocks add nothing but samples; the first block has already given the rest.
        for (size_t index = 1; index < entry.requests.size(); ++index) {
            append_samples(reads.back(), *entry.requests[index]->data()->content_as_ReadBlockData());
        }
    }
    const CallSettings client_settings = call_settings(client, moves);
    auto settings_of = [&](const ReceivedRead& read) {
        CallSettings settings = client_settings;
        if (m_options.invalid_text_read_tags.contains(read.read_tag)) {
            settings.model_version_id.insert(0, "\xff\xfe");
        }
        settings.malformed_sam = m_options.malformed_sam_read_tags.contains(read.read_tag);
        return settings;
    };
    const size_t parts = m_options.sub_reads_per_read + 1;
    // Sub-reads come before their read.
    auto each_part = [&](const ReceivedRead& read, auto&& emit) {
        for (size_t part = 1; part <= parts; ++part) {
            // The read itself has sub tag 0 and comes last: with two sub-reads, parts is 3 and the
            // tags run 1, 2, 0. Without sub-reads the only tag is 0.
            const auto sub_tag = static_cast<uint32_t>(part % parts);
            size_t first = 0;
            size_t count = 0;
            sub_read_range(read, sub_tag, parts, first, count);
            emit(sub_tag, call_read(read, first, count, settings_of(read)));
        }
    };

    if (entry.batch && m_options.return_batches) {
        flatbuffers::FlatBufferBuilder builder;
        std::vector<flatbuffers::Offset<vexil_ipc::ReadBlockData>> blocks;
        for (const auto& read : reads) {
            each_part(read, [&](uint32_t sub_tag, const FakeCall& call) {
                blocks.push_back(append_called_read(builder, read, sub_tag, call, settings_of(read)));
            });
        }
        const auto batch = vexil_ipc::CreateReadBatchData(builder, vexil_ipc::ReadBatchType_completed_batch,
                                                          builder.CreateVector(blocks));
        OutgoingItem item;
        // The whole batch is one message, so its item has a single block and
        // get_first_called_block() does not put it in flight.
        item.blocks.push_back(finish(builder, client_uid, vexil_ipc::Content_ReadBatchData, batch.Union()));
        client.outgoing.push_back(std::move(item));
        // Counts reads, not sub-reads, and does so when the results are made, not when they are
        // fetched.
        client.reads_out += reads.size();
        m_lifetime_reads_out += reads.size();
        return;
    }
    // Reached for single reads, and for batches when return_batches is off. Each part becomes an
    // item of its own, with the tag and strand id that get_next_called_block() checks.
    for (const auto& read : reads) {
        each_part(read, [&](uint32_t sub_tag, const FakeCall& call) {
            OutgoingItem item;
            item.read_tag = read.read_tag;
            item.strand_id = read.strand_id;
            for (auto& message : called_block_messages(read, sub_tag, call, settings_of(read),
                                                       m_options.called_blocks_per_read, client_uid)) {
                item.blocks.push_back(std::move(message));
            }
            client.outgoing.push_back(std::move(item));
        });
        ++client.reads_out;
        ++m_lifetime_reads_out;
    }
}

Message TestBasecallServer::get_first_called_block(Client& client, const std::string& client_uid, bool moves) {
    // Asking for a new first block abandons the rest of a read that was only partly fetched.
    client.in_flight.reset();
    if (m_options.hold_results_until_no_more_data && !client.no_more_data) {
        return reply(ipc_tools::NONE_PENDING);
    }
    if (client.outgoing.empty() && !client.completed.empty()) {
        // One entry is expanded at a time, and only when the queue is empty, so results come back
        // in the order the reads were completed.
        expand_completed(client, client_uid, moves);
    }
    if (client.outgoing.empty()) {
        return reply(ipc_tools::NONE_PENDING);
    }
    OutgoingItem item = std::move(client.outgoing.front());
    client.outgoing.pop_front();
    Message first = std::move(item.blocks.front());
    item.blocks.pop_front();
    if (!item.blocks.empty()) {
        // Kept only if blocks remain, so an item in flight has at least one. Of three blocks, the
        // first is returned here and two wait for GET_NEXT_CALLED_BLOCK.
        client.in_flight = std::move(item);
    }
    return first;
}

// Returns the following block of the item in flight, and forgets the item with its last block, so
// one request too many is answered BAD_REQUEST. A request for another tag or strand is refused
// too, without disturbing the item.
Message TestBasecallServer::get_next_called_block(Client& client, uint32_t read_tag, const std::string& strand_id) {
    if (!client.in_flight || client.in_flight->read_tag != read_tag || client.in_flight->strand_id != strand_id) {
        return reply(ipc_tools::BAD_REQUEST, "No further block for read " + std::to_string(read_tag));
    }
    Message next = std::move(client.in_flight->blocks.front());
    client.in_flight->blocks.pop_front();
    if (client.in_flight->blocks.empty()) {
        client.in_flight.reset();
    }
    return next;
}

}  // namespace test_server
