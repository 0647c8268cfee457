/*
 * Takes a connection from its first preparation to the connected status by a fixed series of
 * exchanges through the request broker. establish_server_connection runs the steps in order; each
 * sets the shared status and, when it fails, leaves the reason in m_error_state and ends the
 * attempt. Files are loaded by repeating a request until the server has finished, refuses or runs
 * out of time. Results that other threads may read are stored under m_details_mutex, and
 * disconnect_from_server later uses the client id found among them. The free functions at the end
 * turn refusals into errors and read the server's state document.
 */
#include "seq_relay/connection_protocol.h"

#include "common/logger.h"
#include "ipc_tools/ipc_tools.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace seq_relay {

using ipc_tools::Message;
using ipc_tools::MessageType;
using ipc_tools::message_type_as_string;

namespace {

constexpr std::chrono::milliseconds LOAD_POLL_INTERVAL{500};
constexpr uint64_t MILLISECONDS_PER_SECOND = 1000;
const std::string MINIMAP_OPTIONS_SUFFIX = ":>minimap_opt_string=";

// Nesting a state document may have. Writing a value back out recurses once per level, so a
// faulty server's deeply nested reply would otherwise overflow the caller's stack.
constexpr unsigned MAX_STATE_DEPTH = 256;

// True when no object or array inside `value` lies more than `levels` levels deep.
bool nests_within(const rapidjson::Value& value, unsigned levels) {
    // A plain value passes at any level, even 0, while an object or array met at level 0 fails,
    // even an empty one. For [[1]] with two levels the outer array is tested with 2, the inner
    // with 1 and the number with 0, so it passes; with one level it fails. The countdown also
    // bounds the recursion of this function.
    if (!value.IsObject() && !value.IsArray()) {
        return true;
    }
    if (levels == 0) {
        return false;
    }
    if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            if (!nests_within(member.value, levels - 1)) {
                return false;
            }
        }
        return true;
    }
    for (const auto& element : value.GetArray()) {
        if (!nests_within(element, levels - 1)) {
            return false;
        }
    }
    return true;
}

// Parses the server's state document into an object. The iterative parser accepts what the
// default one does without recursing; a document nested too deeply counts as unparsable.
bool parse_state_object(const std::string& text, rapidjson::Document& document) {
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    // A valid document whose root is an array or a plain value is refused too, so callers may look
    // up members in the result at once.
    return !document.HasParseError() && document.IsObject() && nests_within(document, MAX_STATE_DEPTH);
}

// The value of the first member `name` of `object`, or null without one. Only const iterators
// are compared: RapidJSON's comparison takes a const iterator, which makes C++20 find a
// comparison of two mutable ones ambiguous.
const rapidjson::Value* member_value(const rapidjson::Value& object, const char* name) {
    // FindMember requires an object, so the caller must have checked the kind of the value first.
    const rapidjson::Value::ConstMemberIterator member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The text of a simple reply, or nothing when the reply carries none.
std::optional<std::string> simple_reply_text(const Message& reply) {
    try {
        const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
        if (content == nullptr || content->text() == nullptr) {
            // A missing text differs from an empty one: an empty text is returned as an empty
            // string.
            return std::nullopt;
        }
        return content->text()->str();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The ConfigData of a RETURN_CONFIGS reply, or null.
const vexil_ipc::ConfigData* config_data(const Message& reply) {
    try {
        // The pointer leads into the reply's own data, so the reply must stay alive while the
        // result is in use.
        return reply.get_message_data()->content_as_ConfigData();
    } catch (const std::exception&) {
        return nullptr;
    }
}

uint64_t steady_milliseconds() {
    // The steady clock is used because a change of the system time must not shorten or stretch a
    // load time-out.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// CONNECT carries the priority reversed (high as 2), as the server orders its clients.
uint32_t connect_priority_value(int32_t priority) {
    // Priorities 0, 1 and 2 become 2, 1 and 0, while 3 and above pass unchanged. The subtraction
    // is done in 64 bits because the lowest 32-bit priority gives 2147483650, which fits the
    // unsigned result but not a signed 32-bit one.
    const int64_t value = priority < 3 ? 2 - static_cast<int64_t>(priority) : priority;
    return static_cast<uint32_t>(value);
}

}  // namespace

// The state cannot be copied, so it is held by reference and must outlive this object.
ConnectionProtocol::ConnectionProtocol(ClientConnectionState& state) : m_connection_state(state) {
    auto trace = create_trace("ConnectionProtocol");
}

void ConnectionProtocol::set_connection_params(const std::string& address, uint32_t timeout_ms) {
    auto trace = create_trace("set_connection_params");
    // Only stored here; the broker receives both values in prepare_connection, so they must be set
    // before establish_server_connection is called.
    m_address = address;
    m_timeout_ms = timeout_ms;
    trace.message("port: " + address);
    trace.message("timeout: " + std::to_string(timeout_ms));
}

RequestBrokerAdapter* ConnectionProtocol::establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                                      uint32_t file_load_timeout_s) {
    auto trace = create_trace("establish_server_connection");
    m_connection_info = info;
    m_file_load_timeout_s = file_load_timeout_s;
    // load_file_on_server takes an empty error to mean that the server is still loading. An error
    // left from an earlier attempt would end the next load at its first LOADING reply.
    m_error_state = ErrorState{};
    SR_LOG_INFO << "Connecting to server as '" << m_connection_info.client_name << "'";

    // The first failing step stops the chain, and its reason is in m_error_state. The order
    // follows the edges of state_machine, and the files are loaded before CONNECT because the
    // server refuses a connection that names a config, index or bed file it has not loaded. The
    // status stays at the step that failed, from which preparing_connection can be entered again.
    if (!prepare_connection() || !load_config() || !load_alignment_index() || !load_bed_file() || !connect()) {
        return nullptr;
    }
    m_connection_state.set_status(ClientStatus::connected);
    SR_LOG_INFO << "Connected to server as '" << m_connection_info.client_name
                << "'. Connection id: " << get_connected_info().client_uid;
    // The broker stays with this object; the caller gets a pointer it must not delete or use after
    // this object is gone.
    return &m_request_broker;
}

interfaces::ConfigDetails ConnectionProtocol::get_config_details() const {
    // The details are returned by value, so the caller's copy stays whole when a later connection
    // writes new ones.
    const std::lock_guard lock(m_details_mutex);
    return m_config_details;
}

ipc_tools::ConnectedInfo ConnectionProtocol::get_connected_info() const {
    const std::lock_guard lock(m_details_mutex);
    return m_connected_info;
}

std::string ConnectionProtocol::get_alignment_file_header() const {
    const std::lock_guard lock(m_details_mutex);
    return m_alignment_file_header;
}

bool ConnectionProtocol::prepare_connection() {
    auto trace = create_trace("prepare_connection");
    m_connection_state.set_status(ClientStatus::preparing_connection);
    if (!m_request_broker.prepare_connection(m_address, m_timeout_ms)) {
        // The broker's reason is copied at once, because the caller of establish_server_connection
        // learns only from m_error_state why it got null.
        m_error_state = m_request_broker.error_state();
        return false;
    }
    return true;
}

bool ConnectionProtocol::load_config() {
    auto trace = create_trace("load_config");
    m_connection_state.set_status(ClientStatus::loading_config);
    // Unlike the reference and the bed file, the config is not optional: an empty name is sent to
    // the server like any other. The details are asked for only once the load has succeeded.
    const std::string config = m_connection_info.config;
    return load_file_on_server(ipc_tools::LOAD_CONFIG, config, m_file_load_timeout_s) &&
           retrieve_config_details(config);
}

bool ConnectionProtocol::retrieve_config_details(const std::string& config) {
    auto trace = create_trace("retrieve_config_details");
    trace.message(config);
    Message request(ipc_tools::GET_CONFIGS, "", 0, config);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        m_error_state = {ConnectionError::invalid_response, "Could not get details from server (invalid reply type). " +
                                                                    message_type_as_string(reply.get_type())};
        return false;
    }
    const auto* data = config_data(reply);
    // A reply with other content, one without a list and one with an empty list all count as 0
    // configs and end in the same error. More than one is refused as well, since nothing here
    // could choose between them.
    const auto* configs = data != nullptr ? data->configs() : nullptr;
    const size_t count = configs != nullptr ? configs->size() : 0;
    if (count != 1) {
        m_error_state = {ConnectionError::basecall_config_unavailable,
                         "got unexpected number of configs from server for config name: " + config + " :" +
                                 std::to_string(count)};
        return false;
    }
    const auto* entry = configs->Get(0);
    // Strings in the reply may be absent and then read as null, so the id is tested before it is
    // copied.
    if (entry == nullptr || entry->model_version_id() == nullptr) {
        m_error_state = {ConnectionError::bad_reply,
                         "Config entry from server lacks its model version id for config name: " + config};
        return false;
    }
    // Locked only for the assignment and not during the exchange, so a caller of the getters does
    // not wait for the server.
    const std::lock_guard lock(m_details_mutex);
    m_config_details = {config, entry->model_version_id()->str(), entry->duplex()};
    return true;
}

bool ConnectionProtocol::load_alignment_index() {
    auto trace = create_trace("load_alignment_index");
    m_connection_state.set_status(ClientStatus::loading_alignment_index);
    // The index is asked for and looked up under the reference as given; the connection string
    // is built from a copy, since building it makes the paths canonical.
    const std::string reference = m_connection_info.align_ref;
    // Without a reference there is nothing to load, but the status has already been set, as the
    // state machine allows no step to be skipped.
    if (reference.empty()) {
        return true;
    }
    std::string request_text = reference;
    // The reference "ref.mmi" with the options "-k 15" is sent as "ref.mmi:>minimap_opt_string=-k
    // 15"; without options the reference goes alone.
    if (!m_connection_info.minimap_opt_string.empty()) {
        request_text += MINIMAP_OPTIONS_SUFFIX + m_connection_info.minimap_opt_string;
    }
    // Building the string may throw, and a trace message must not end the load, so the failure
    // becomes the traced text. connect builds the string again and reports the failure as an error
    // there.
    trace.message([info = m_connection_info]() mutable {
        try {
            return "config string: " + info.build_connection_string();
        } catch (const std::exception& error) {
            return std::string("config string: ") + error.what();
        }
    });
    return load_file_on_server(ipc_tools::LOAD_INDEX, request_text, m_file_load_timeout_s) &&
           retrieve_alignment_file_header(reference);
}

bool ConnectionProtocol::retrieve_alignment_file_header(const std::string& index) {
    auto trace = create_trace("retrieve_alignment_file_header");
    // The request names no index, so the wanted one is searched for in the list that comes back.
    // The answer has the same type as the one to GET_CONFIGS and carries its indices in the same
    // structure.
    Message request(ipc_tools::GET_INDICES, "", 0, "");
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not get alignment indices from server (invalid reply type). " +
                                 message_type_as_string(reply.get_type())};
        return false;
    }
    const auto* data = config_data(reply);
    const auto* indices = data != nullptr ? data->indices() : nullptr;
    if (indices != nullptr) {
        for (const auto* entry : *indices) {
            // The name must match exactly, without the minimap options. An entry without a name is
            // passed over because a later one may still match, whereas a matching entry without a
            // header ends the search with an error.
            if (entry == nullptr || entry->name() == nullptr || entry->name()->string_view() != index) {
                continue;
            }
            if (entry->sam_header() == nullptr) {
                m_error_state = {ConnectionError::bad_reply,
                                 "Alignment index from server lacks its SAM header: " + index};
                return false;
            }
            const std::lock_guard lock(m_details_mutex);
            m_alignment_file_header = entry->sam_header()->str();
            return true;
        }
    }
    // Reached when the reply has no list of indices or none of its entries has the name.
    m_error_state = {ConnectionError::align_index_unavailable, "Could not retrieve alignment file header for: " + index};
    return false;
}

bool ConnectionProtocol::load_bed_file() {
    auto trace = create_trace("load_bed_file");
    m_connection_state.set_status(ClientStatus::loading_bed_file);
    const std::string bed_file = m_connection_info.bed_file;
    // As with the reference, an empty path completes the step without a request, after the status
    // has moved on.
    if (bed_file.empty()) {
        return true;
    }
    return load_file_on_server(ipc_tools::LOAD_BED, bed_file, m_file_load_timeout_s);
}

// Sends the same request again and again, and reads the outcome from two places: true means
// loaded, false with an error set is final, and false without one means still loading.
// m_error_state must therefore be empty on entry, which holds because establish_server_connection
// clears it and runs a later step only after the earlier ones succeeded.
bool ConnectionProtocol::load_file_on_server(MessageType request, const std::string& text, uint32_t timeout_s) {
    auto trace = create_trace("load_file_on_server");
    trace.message(text);
    // In 64 bits neither the limit nor the elapsed time can wrap round.
    const uint64_t limit_ms = uint64_t{timeout_s} * MILLISECONDS_PER_SECOND;
    const uint64_t start_ms = steady_milliseconds();
    while (true) {
        if (try_load_on_server(request, text)) {
            return true;
        }
        if (m_error_state.error != ConnectionError::no_error) {
            return false;
        }
        // Tested after the request, so even a limit of 0 sends one. With a limit of 1 s and
        // immediate replies, requests go out at about 0, 500 and 1000 ms; the first test that
        // finds more than 1000 ms elapsed ends the loop. A load that finishes during the last
        // pause is still noticed, since another request precedes the test.
        if (steady_milliseconds() - start_ms > limit_ms) {
            break;
        }
        // In slices, so that a stop is seen; the next load request is then given up at once.
        const auto resume = std::chrono::steady_clock::now() + LOAD_POLL_INTERVAL;
        for (auto now = std::chrono::steady_clock::now(); now < resume && !(m_stop_check && m_stop_check());
             now = std::chrono::steady_clock::now()) {
            // The last slice is cut to the time left, so the pause does not run past its end by a
            // whole slice.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    resume - now, ipc_tools::RequestBroker::STOP_POLL_SLICE));
        }
    }
    trace.message("timeout");
    m_error_state = {ConnectionError::file_load_timeout,
                     "Server did not process load request '" + message_type_as_string(request) + "' for file " +
                             text + " within the " + std::to_string(timeout_s) +
                             "s timeout. Try increasing server_file_load_timeout"};
    return false;
}

bool ConnectionProtocol::try_load_on_server(MessageType request, const std::string& text) {
    auto trace = create_trace("try_load_on_server");
    Message message(request, "", 0, text);
    Message reply;
    // send_request has already stored the error, so the caller sees a final failure and not a load
    // in progress.
    if (!send_request(message, reply)) {
        trace.message(to_string(m_error_state));
        return false;
    }
    const MessageType reply_type = reply.get_type();
    trace.message(message_type_as_string(reply_type));
    switch (reply_type) {
    case ipc_tools::SUCCESS:
        return true;
    case ipc_tools::LOADING:
        // The error is left empty on purpose: this is the sign for load_file_on_server to ask
        // again.
        return false;
    case ipc_tools::REQUEST_FAILED:
    case ipc_tools::INVALID_ALIGNER_OPTIONS:
        // A refusal without text still gets its error code, only with an empty message.
        m_error_state = create_load_request_error_state(request, reply_type, simple_reply_text(reply).value_or(""));
        break;
    default:
        m_error_state = {ConnectionError::invalid_response, "Error. Load request '" + message_type_as_string(request) +
                                                                    "' received an invalid reply type: " +
                                                                    message_type_as_string(reply_type)};
        break;
    }
    trace.message(to_string(m_error_state));
    return false;
}

bool ConnectionProtocol::connect() {
    auto trace = create_trace("connect");
    m_connection_state.set_status(ClientStatus::connecting);
    std::string connection_string;
    // A client name or option that would break the string's format, or a relative path that
    // cannot be resolved, ends the attempt instead of leaving the worker by an exception.
    try {
        connection_string = m_connection_info.build_connection_string();
    } catch (const std::exception& error) {
        m_error_state = {ConnectionError::failed, error.what()};
        trace.message(to_string(m_error_state));
        return false;
    }
    trace.message("config string: " + connection_string);

    // The second argument is the client id, as in disconnect_from_server. It is empty here because
    // the id arrives only with the CONNECTED reply.
    Message request(ipc_tools::CONNECT, "", connect_priority_value(m_connection_info.priority), connection_string);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::CONNECTED) {
        m_error_state = create_connect_error_state(reply.get_type(), m_connection_info);
        return false;
    }
    const auto text = simple_reply_text(reply);
    trace.message(text.value_or(""));
    // A reply without text and one whose text does not parse both leave this empty, so one error
    // serves for both.
    auto parsed = text ? ipc_tools::ConnectedInfo::parse(*text) : std::nullopt;
    if (!parsed) {
        m_error_state = {ConnectionError::bad_reply, "Could not parse CONNECTED message data"};
        return false;
    }
    std::string state;
    // Failing to get the state ends the attempt, but a state document that cannot be read does
    // not: add_server_state_data then leaves the GPU names empty.
    if (!try_get_server_internal_state(state)) {
        return false;
    }
    add_server_state_data(*parsed, state);
    {
        // Stored only after the GPU names have been added, so other threads see either the
        // previous record or the complete new one.
        const std::lock_guard lock(m_details_mutex);
        m_connected_info = *parsed;
    }
    trace.message("Connected. id: " + parsed->client_uid);
    trace.message("server version: " + parsed->server_version);
    trace.message("server minimap version: " + parsed->minimap_version);
    return true;
}

bool ConnectionProtocol::try_get_server_internal_state(std::string& state) {
    auto trace = create_trace("try_get_server_internal_state");
    Message request = ipc_tools::create_query_request(ipc_tools::QueryCode::internal_state);
    Message reply;
    // Each way of failing sets m_error_state before reaching the trace below, and the output
    // string is written only on success.
    if (send_request(request, reply)) {
        if (reply.get_type() == ipc_tools::RESPONSE) {
            if (auto text = simple_reply_text(reply)) {
                state = std::move(*text);
                return true;
            }
            m_error_state = {ConnectionError::bad_reply, "Could not retrieve state from server, reply without text"};
        } else {
            m_error_state = {ConnectionError::invalid_response, "Could not retrieve state from server, invalid reply: " +
                                                                        message_type_as_string(reply.get_type())};
        }
    }
    trace.message(to_string(m_error_state));
    return false;
}

// The steps send their requests through here, so that a failed exchange, a time-out included, ends
// up in m_error_state with the broker's own reason.
bool ConnectionProtocol::send_request(Message& request, Message& reply) {
    if (m_request_broker.send_request(request, reply)) {
        return true;
    }
    m_error_state = m_request_broker.error_state();
    return false;
}

void ConnectionProtocol::set_stop_check(ipc_tools::RequestBroker::StopCheck check) {
    // Copied before the move below; in the other order this copy would be made from an emptied
    // function. The copy ends the pauses between load requests, while the broker's ends an
    // exchange in progress.
    m_stop_check = check;
    m_request_broker.set_stop_check(std::move(check));
}

void ConnectionProtocol::set_max_reply_bytes(int64_t bytes) {
    m_request_broker.set_max_reply_bytes(bytes);
}

void ConnectionProtocol::set_farewell_check(ipc_tools::RequestBroker::StopCheck check) {
    // Kept apart from the stop check, which usually already reports a stop when DISCONNECT is sent
    // and would give up the wait for its reply at once.
    m_farewell_check = std::move(check);
}

void ConnectionProtocol::disconnect_from_server() const {
    auto trace = create_trace("disconnect_from_server");
    // Works on a copy of the id from the latest completed connection. Failures are only logged and
    // m_error_state is left alone, so parting cannot replace the error that ended the connection.
    const std::string client_uid = get_connected_info().client_uid;
    trace.message("sending DISCONNECT with ID: " + client_uid);
    Message request(ipc_tools::DISCONNECT, client_uid, 0, "");
    Message reply;
    if (!m_request_broker.send_parting_request(request, reply, m_farewell_check)) {
        const std::string text = to_string(m_request_broker.error_state());
        trace.message(text);
        // A reply the owner chose not to wait for is no error.
        if (!m_farewell_check || !m_farewell_check()) {
            SR_LOG_WARNING << "Error disconnecting from server: " << text;
        }
        return;
    }
    const std::string reply_name = message_type_as_string(reply.get_type());
    trace.message("reply type: " + reply_name);
    // Whatever the reply, nothing is sent again; the cases differ only in what is logged.
    switch (reply.get_type()) {
    case ipc_tools::DISCONNECTED:
        break;
    case ipc_tools::CLIENT_NOT_RECOGNISED:
        SR_LOG_INFO << "Could not disconnect from basecall server (client not recognised).";
        break;
    default:
        SR_LOG_INFO << "Could not disconnect from basecall server, invalid reply: " << reply_name;
        break;
    }
}

ErrorState create_load_request_error_state(MessageType request, MessageType reply, const std::string& text) {
    // The kind of request chooses the code, and the reply type matters only for an index. A bed
    // file answered with INVALID_ALIGNER_OPTIONS is still reported as bed_file_unavailable.
    switch (request) {
    case ipc_tools::LOAD_INDEX:
        return {reply == ipc_tools::INVALID_ALIGNER_OPTIONS ? ConnectionError::invalid_aligner_options
                                                            : ConnectionError::align_index_unavailable,
                text};
    case ipc_tools::LOAD_BED:
        return {ConnectionError::bed_file_unavailable, text};
    case ipc_tools::LOAD_CONFIG:
        return {ConnectionError::basecall_config_unavailable, text};
    default:
        return {ConnectionError::failed, text};
    }
}

ErrorState create_connect_error_state(MessageType reply, const ipc_tools::ConnectionInfo& info) {
    // Each opening text ends inside an open bracket, which this closes after the quoted value: the
    // kit "K1" gives a message ending in barcoding kit "K1").
    const auto refused = [](ConnectionError error, const std::string& opening, const std::string& value) {
        return ErrorState{error, opening + "\"" + value + "\")."};
    };
    switch (reply) {
    case ipc_tools::INVALID_CONFIG:
        return refused(ConnectionError::basecall_config_unavailable,
                       "Could not register on server (connection refused, the requested basecall model set is not "
                       "currently loaded ",
                       info.config);
    case ipc_tools::INVALID_BARCODE_KIT:
        return refused(ConnectionError::barcode_kit_unavailable,
                       "Could not register on server (connection refused due to unsupported barcoding kit ",
                       info.barcode_kits);
    case ipc_tools::INVALID_INDEX:
        // Both parts are shown even when one is empty, so "ref.mmi" without options appears as
        // "ref.mmi|".
        return refused(ConnectionError::align_index_unavailable,
                       "Could not register on server (connection refused due to unsupported alignment "
                       "index|options combination ",
                       info.align_ref + "|" + info.minimap_opt_string);
    case ipc_tools::INVALID_BED:
        return refused(ConnectionError::bed_file_unavailable,
                       "Could not register on server (connection refused, the requested bed file is not currently "
                       "loaded ",
                       info.bed_file);
    default:
        return {ConnectionError::invalid_response, "Could not register on server (invalid response)."};
    }
}

void add_server_state_data(ipc_tools::ConnectedInfo& info, const std::string& state_json) {
    // Cleared first, so that each early return below leaves an empty list and not names from
    // before.
    info.gpu_names.clear();
    rapidjson::Document document;
    // Every value on the path is checked for its kind before it is read as one.
    if (!parse_state_object(state_json, document)) {
        return;
    }
    const rapidjson::Value* const server = member_value(document, "ServerInformation");
    if (server == nullptr || !server->IsObject()) {
        return;
    }
    const rapidjson::Value* const devices = member_value(*server, "CUDA Devices");
    if (devices == nullptr || !devices->IsObject()) {
        return;
    }
    // The set sorts the names and drops repeats: devices named B, A and A give "A|B". The result
    // therefore tells which models there are, not how many devices.
    std::set<std::string> names;
    for (const auto& device : devices->GetObject()) {
        // One malformed device is passed over without losing the names of the others.
        if (!device.value.IsObject()) {
            continue;
        }
        const rapidjson::Value* const name = member_value(device.value, "name");
        if (name != nullptr && name->IsString()) {
            // The length is passed along because a JSON string may contain a null character, at
            // which a plain pointer would cut it short.
            names.emplace(name->GetString(), name->GetStringLength());
        }
    }
    for (const auto& name : names) {
        if (!info.gpu_names.empty()) {
            info.gpu_names += "|";
        }
        info.gpu_names += name;
    }
}

bool parse_info_from_full_server_state(const std::string& state, std::string& info) {
    rapidjson::Document document;
    if (!parse_state_object(state, document)) {
        return false;
    }
    const rapidjson::Value* const server = member_value(document, "ServerInformation");
    // The member may be of any kind here, since it is only written back out. The output is left
    // untouched when the function returns false.
    if (server == nullptr) {
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Writes just this member as compact JSON, so the spacing of the server's text is not
    // preserved.
    server->Accept(writer);
    info.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

}  // namespace seq_relay
