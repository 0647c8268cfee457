#pragma once
// Front header of the protocol messages: the message class and types, plus the QUERY request
// helpers. Stateless functions, callable from any thread on messages that thread owns.

#include "ipc_tools/message.h"
#include "ipc_tools/message_type.h"

namespace ipc_tools {

// A QUERY simple request with the code as value, no client uid and no text. The code must not
// be undefined (contract).
[[nodiscard]] Message create_query_request(QueryCode query_code);

// The code of a QUERY request (contract): undefined when absent, unrecognised above 2.
[[nodiscard]] QueryCode get_query_code(const Message& message);

}  // namespace ipc_tools
