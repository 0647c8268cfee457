#pragma once
// Conversion of the engine's connection status into the exported one, wherever a status leaves
// the library. Internal to the library; stateless, callable from any thread.

#include "apps/result_codes.h"
#include "seq_relay/connection_error.h"

namespace apps {

/// The same number as ConnectionStatus; std::runtime_error
/// "unrecognised seq_relay::ClientStatus value" for a value above 7.
[[nodiscard]] ConnectionStatus to_connection_status(seq_relay::ClientStatus status);

}  // namespace apps
