#pragma once
// What an engine client needs from its connection protocol: the handshake that turns a server
// address into a working connection, what the handshake learnt, and the farewell. The client
// holds it by shared pointer and may replace it before connecting. The handshake, error_state,
// and disconnect_from_server run on the client's worker thread; set_connection_params runs on
// the caller's thread before the worker starts; the three getters may be called from any thread
// and return copies.

#include "interfaces/config_details.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "seq_relay/connection_error.h"

#include <cstdint>
#include <string>

namespace seq_relay {

class RequestBrokerAdapter;

class AbstractConnectionProtocol {
public:
    virtual ~AbstractConnectionProtocol() = default;

    // The server address and the time-out of each exchange, in milliseconds.
    virtual void set_connection_params(const std::string& address, uint32_t timeout_ms) = 0;
    // One connection attempt. On success the adapter to exchange reads through, valid as long as
    // the protocol; null on failure, with error_state() saying why.
    [[nodiscard]] virtual RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                                            uint32_t file_load_timeout_s) = 0;
    // Copies of what the last successful steps learnt; the worker rewrites these during every
    // handshake, so callers get whole values, never references.
    [[nodiscard]] virtual interfaces::ConfigDetails get_config_details() const = 0;
    [[nodiscard]] virtual ipc_tools::ConnectedInfo get_connected_info() const = 0;
    [[nodiscard]] virtual std::string get_alignment_file_header() const = 0;
    // The failure of the last attempt; {no_error, ""} after a success.
    [[nodiscard]] virtual const ErrorState& error_state() const = 0;
    // Says goodbye to the server; failures are only logged.
    virtual void disconnect_from_server() const = 0;
};

}  // namespace seq_relay
