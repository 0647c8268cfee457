#pragma once
// Conversion of the engine's codes into the exported ones, wherever an engine status, error or
// queueing result leaves the library. Internal to the library; stateless, callable from any
// thread.

#include "apps/result_codes.h"
#include "seq_relay/client.h"
#include "seq_relay/connection_error.h"

namespace apps {

/// The same number as ConnectionStatus; std::runtime_error
/// "unrecognised seq_relay::ClientStatus value" for a value above 7.
[[nodiscard]] ConnectionStatus to_connection_status(seq_relay::ClientStatus status);

/// The Result of a connection error: no_error is success, the transport errors and load
/// failures keep their names. std::runtime_error "unrecognised ConnectionError value" for a
/// value above 11.
[[nodiscard]] Result to_result(seq_relay::ConnectionError error);

/// What connect answers once the engine's connect has returned: success only for a status that
/// is neither disconnected nor error. An error status gives its error's Result, and failed when
/// that error would read as success; disconnected gives failed. Throws as to_connection_status
/// and to_result do.
[[nodiscard]] Result connect_result(seq_relay::ClientStatus status, seq_relay::ConnectionError error);

/// The same number; std::runtime_error "Unrecognised ClientQueueReadsResult value" for any
/// other value.
[[nodiscard]] PassReadResult to_pass_read_result(seq_relay::ClientQueueReadsResult result);

}  // namespace apps
