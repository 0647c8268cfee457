/*
 * Answers one-shot queries to the server, each over a broker that lives for a single exchange. A
 * query builds its request, has exchange send it, compares the reply's type with the expected one,
 * and takes the content out through content_of. The content lies in the reply's buffer, so it is
 * copied into plain structs or strings before the reply goes out of scope. The queries keep no
 * state between calls.
 */
#include "seq_relay/server_proxy.h"

#include "common/trace.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/request_broker.h"
#include "ipc_tools/transport_errors.h"

#include <cstring>

namespace seq_relay::server_proxy {

namespace {

using Tracing = common::diagnostics::tracing::TraceDomainHelper<Trace>;
using ipc_tools::Message;
using ipc_tools::MessageType;

// FlatBuffers gives a null pointer for a string field that was left out. It becomes an empty
// string here, so callers cannot tell an absent text from an empty one.
std::string text_of(const flatbuffers::String* text) {
    return text != nullptr ? text->str() : std::string();
}

// One exchange on a broker of its own, which is released when the call returns or throws.
Message exchange(const std::string& address, uint32_t timeout_ms, Message request,
                 const ipc_tools::RequestBroker::StopCheck& stop) {
    ipc_tools::RequestBroker broker;
    // The check has to be in place before prepare_connection, which already probes the server with
    // a heartbeat.
    broker.set_stop_check(stop);
    broker.prepare_connection(address, timeout_ms);
    Message reply;
    // Sending empties the request, which is why this function takes it by value.
    broker.send_request(request, reply);
    return reply;
}

// The reply's content; raises InvalidResponse when the reply lacks it.
template <typename Content>
const Content& content_of(const Message& reply, const Content* (vexil_ipc::MessageData::*as_content)() const,
                          const std::string& prefix) {
    // The union accessor returns null when the content is of another kind, so this also catches a
    // reply whose type fits but whose content does not. The reference returned below points into
    // the reply's buffer and is valid only while that Message lives.
    const Content* content = (reply.get_message_data()->*as_content)();
    if (content == nullptr) {
        throw ipc_tools::InvalidResponse(prefix + "reply without content");
    }
    return *content;
}

// Each prefix opens both error texts of its query: the name of the received type follows when the
// type is wrong, "reply without content" when the content is missing.
const std::string KITS_PREFIX = "Could not retrieve barcode kits from server, invalid reply: ";
const std::string STATISTICS_PREFIX = "Could not retrieve statistics from server, invalid reply: ";
const std::string STATE_PREFIX = "Could not retrieve state from server, invalid reply: ";

}  // namespace

std::vector<BarcodeKit> get_barcode_kits(std::string address, uint32_t timeout_ms,
                                         const ipc_tools::RequestBroker::StopCheck& stop) {
    auto trace = Tracing::create_trace("get_barcode_kits");
    Message reply = exchange(address, timeout_ms, Message(ipc_tools::GET_BARCODE_KITS, "", 0, ""), stop);
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        throw ipc_tools::InvalidResponse(KITS_PREFIX + ipc_tools::message_type_as_string(reply.get_type()));
    }
    return extract_barcoding_arrangements(reply);
}

Statistics get_server_statistics(std::string address, uint32_t timeout_ms,
                                 const ipc_tools::RequestBroker::StopCheck& stop) {
    auto trace = Tracing::create_trace("get_server_statistics");
    Message reply = exchange(address, timeout_ms, Message(ipc_tools::GET_STATISTICS, "", 0, ""), stop);
    if (reply.get_type() != ipc_tools::RETURN_STATISTICS) {
        const std::string text = STATISTICS_PREFIX + ipc_tools::message_type_as_string(reply.get_type());
        trace.message(text);
        throw ipc_tools::InvalidResponse(text);
    }
    // Every number is copied out, so the result outlives the reply.
    return get_stats_from_message(content_of(reply, &vexil_ipc::MessageData::content_as_ServerStats,
                                             STATISTICS_PREFIX));
}

std::string get_server_internal_state(std::string address, uint32_t timeout_ms,
                                      const ipc_tools::RequestBroker::StopCheck& stop) {
    auto trace = Tracing::create_trace("get_server_internal_state");
    Message reply =
            exchange(address, timeout_ms, ipc_tools::create_query_request(ipc_tools::QueryCode::internal_state), stop);
    if (reply.get_type() != ipc_tools::RESPONSE) {
        const std::string text = STATE_PREFIX + ipc_tools::message_type_as_string(reply.get_type());
        trace.message(text);
        throw ipc_tools::InvalidResponse(text);
    }
    const auto& content = content_of(reply, &vexil_ipc::MessageData::content_as_SimpleReplyData, STATE_PREFIX);
    // An absent text is an error here, unlike the strings of a kit, which text_of turns into empty
    // ones. A text that is present but empty passes and gives an empty string.
    if (content.text() == nullptr) {
        throw ipc_tools::InvalidResponse(STATE_PREFIX + "reply without text");
    }
    // Up to the first NUL, as a C string reads it.
    const char* text = content.text()->c_str();
    // The size bounds the search: a text of "ab", a NUL and "cd" has size 5 and gives "ab", while
    // one without a NUL is copied whole.
    return std::string(text, strnlen(text, content.text()->size()));
}

std::vector<BarcodeKit> extract_barcoding_arrangements(Message& reply) {
    auto trace = Tracing::create_trace("extract_barcoding_arrangements");
    const auto& data = content_of(reply, &vexil_ipc::MessageData::content_as_ConfigData, KITS_PREFIX);
    std::vector<BarcodeKit> kits;
    // A vector field that was left out reads as null, just as a string does. The kits keep the
    // server's order.
    if (const auto* definitions = data.barcode_kits()) {
        kits.reserve(definitions->size());
        for (const auto* definition : *definitions) {
            kits.push_back(create_barcode_kit(*definition));
        }
    }
    return kits;
}

BarcodeKit create_barcode_kit(const vexil_ipc::BarcodeKitDefinition& definition) {
    auto trace = Tracing::create_trace("create_barcode_kit");
    BarcodeKit kit;
    kit.kit_name = text_of(definition.kit_name());
    // Scalars need no null check: FlatBuffers returns the schema's default for one that was left
    // out.
    kit.first_index = definition.first_index();
    kit.last_index = definition.last_index();
    kit.both_ends = definition.both_ends();
    kit.naming_flag = definition.naming_flag();
    kit.pattern = text_of(definition.pattern());
    return kit;
}

Statistics get_stats_from_message(const vexil_ipc::ServerStats& stats) {
    auto trace = Tracing::create_trace("get_stats_from_message");
    Statistics result;
    result.lifetime_reads_in = stats.lifetime_reads_in();
    result.lifetime_reads_out = stats.lifetime_reads_out();
    result.period_reads_in = stats.period_reads_in();
    result.period_reads_out = stats.period_reads_out();
    // Without a client list the totals above still stand and clients stays empty. The entries
    // carry no name, so only their position, kept from the reply, tells them apart.
    if (const auto* clients = stats.clients()) {
        result.clients.reserve(clients->size());
        for (const auto* client : *clients) {
            result.clients.push_back({client->input_read_count(), client->output_read_count()});
        }
    }
    return result;
}

}  // namespace seq_relay::server_proxy
