/*
 * Packs a query code into the value field of a simple QUERY request and reads it back, refusing
 * undefined when writing and mapping numbers beyond the enum to unrecognised when reading.
 */
#include "ipc_tools/ipc_tools.h"

#include "common/contract.h"

namespace ipc_tools {

Message create_query_request(QueryCode query_code) {
    SR_CONTRACT_CHECK_AT(query_code != QueryCode::undefined,
                         "The query code for a QUERY request message may not be undefined", 569);
    return Message(QUERY, "", static_cast<uint32_t>(query_code), "");
}

QueryCode get_query_code(const Message& message) {
    SR_CONTRACT_CHECK_AT(message.get_type() == QUERY, "Can only extract query code from a QUERY message", 576);
    const auto* request = message.get_message_data()->content_as_SimpleRequestData();
    // A request without readable content counts as value 0.
    const uint32_t value = request != nullptr ? request->value() : 0;
    // Tested before the cast, so that a number outside the enum does not become a nameless code: 7
    // gives unrecognised.
    return value > static_cast<uint32_t>(QueryCode::unrecognised) ? QueryCode::unrecognised
                                                                   : static_cast<QueryCode>(value);
}

}  // namespace ipc_tools
