#pragma once
// The handshake of an engine client with a basecall server: probe, load the configuration, the
// alignment index and the BED file (polling while the server is still loading), register with
// CONNECT and learn the server's GPU names; and DISCONNECT at the end. Each step is announced as
// a status on the client's connection state. Runs on the client's worker thread; the details
// it learns are guarded by one mutex so that caller threads can copy them at any time. Owns its
// request-broker adapter; the connection state belongs to the client and outlives the protocol.

#include "common/trace.h"
#include "ipc_tools/message.h"
#include "seq_relay/abstract_connection_protocol.h"
#include "seq_relay/client_connection_state.h"
#include "seq_relay/request_broker_adapter.h"

#include <cstdint>
#include <mutex>

namespace seq_relay {

class ConnectionProtocol : public AbstractConnectionProtocol,
                           common::diagnostics::tracing::TraceDomain<ConnectionProtocol> {
public:
    explicit ConnectionProtocol(ClientConnectionState& state);
    ~ConnectionProtocol() override = default;

    ConnectionProtocol(const ConnectionProtocol&) = delete;
    ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

    void set_connection_params(const std::string& address, uint32_t timeout_ms) override;
    [[nodiscard]] RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                                    uint32_t file_load_timeout_s) override;
    [[nodiscard]] interfaces::ConfigDetails get_config_details() const override;
    [[nodiscard]] ipc_tools::ConnectedInfo get_connected_info() const override;
    [[nodiscard]] std::string get_alignment_file_header() const override;
    [[nodiscard]] const ErrorState& error_state() const override { return m_error_state; }
    // DISCONNECT waits one poll of the query time-out, so that a stopping client ends promptly
    // whatever the server does, and less once the farewell check answers true.
    void disconnect_from_server() const override;

    // Before the first connection attempt. Consulted by every exchange and the pauses between
    // loads: a stop gives up the handshake as timed_out (see RequestBroker::set_stop_check).
    void set_stop_check(ipc_tools::RequestBroker::StopCheck check);
    // The largest reply frame taken; see RequestBroker::set_max_reply_bytes.
    void set_max_reply_bytes(int64_t bytes);
    // Before the first connection attempt. Asked while the reply to DISCONNECT is awaited: true
    // stops waiting for it (the request has gone out).
    void set_farewell_check(ipc_tools::RequestBroker::StopCheck check);

private:
    // The five steps, in order; false with m_error_state filled when a step fails.
    [[nodiscard]] bool prepare_connection();
    [[nodiscard]] bool load_config();
    [[nodiscard]] bool load_alignment_index();
    [[nodiscard]] bool load_bed_file();
    [[nodiscard]] bool connect();

    [[nodiscard]] bool retrieve_config_details(const std::string& config);
    [[nodiscard]] bool retrieve_alignment_file_header(const std::string& index);
    // Repeats the load every 500 ms while the server answers LOADING, up to the time-out.
    [[nodiscard]] bool load_file_on_server(ipc_tools::MessageType request, const std::string& text,
                                           uint32_t timeout_s);
    // False with no error while the server is still loading.
    [[nodiscard]] bool try_load_on_server(ipc_tools::MessageType request, const std::string& text);
    [[nodiscard]] bool try_get_server_internal_state(std::string& state);
    // One exchange through the adapter; its error becomes ours on failure.
    [[nodiscard]] bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply);

    ClientConnectionState& m_connection_state;
    ErrorState m_error_state;
    mutable RequestBrokerAdapter m_request_broker;
    std::string m_address;
    uint32_t m_timeout_ms = 0;
    // Guards the three members the worker writes and callers copy.
    mutable std::mutex m_details_mutex;
    interfaces::ConfigDetails m_config_details;
    ipc_tools::ConnectedInfo m_connected_info;
    std::string m_alignment_file_header;
    ipc_tools::ConnectionInfo m_connection_info;
    uint32_t m_file_load_timeout_s = 0;
    ipc_tools::RequestBroker::StopCheck m_stop_check;
    ipc_tools::RequestBroker::StopCheck m_farewell_check;
};

// The error of a load the server refused: its text unchanged, the code by request type.
[[nodiscard]] ErrorState create_load_request_error_state(ipc_tools::MessageType request,
                                                         ipc_tools::MessageType reply,
                                                         const std::string& text);
// The error of a CONNECT the server answered with anything but CONNECTED.
[[nodiscard]] ErrorState create_connect_error_state(ipc_tools::MessageType reply,
                                                    const ipc_tools::ConnectionInfo& info);
// Sets the GPU names of info from the server's internal-state document: the "name" of every
// device under "ServerInformation" / "CUDA Devices", sorted, unique, "|"-joined; empty when the
// document lacks that path, is no JSON or nests deeper than 256 levels.
void add_server_state_data(ipc_tools::ConnectedInfo& info, const std::string& state_json);
// The "ServerInformation" member of an internal-state document as compact JSON; false, with info
// untouched, when the document has no such member, does not parse or nests deeper than 256 levels.
[[nodiscard]] bool parse_info_from_full_server_state(const std::string& state, std::string& info);

}  // namespace seq_relay
