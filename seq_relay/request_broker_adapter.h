#pragma once
// The engine's only way to the request broker: runs each broker operation and turns every
// transport exception, unusable address, system error and ZeroMQ error into an ErrorState and the
// result false, so no transport exception reaches the engine. No lock: the adapter belongs to the engine's worker
// thread, on which both the connection protocol and the read-processing protocol run. It owns its
// broker, which owns the socket and a ZeroMQ context of its own.

#include "common/trace.h"
#include "ipc_tools/message.h"
#include "ipc_tools/request_broker.h"
#include "seq_relay/connection_error.h"

#include <cstdint>
#include <string>

namespace seq_relay {

class RequestBrokerAdapter : common::diagnostics::tracing::TraceDomain<RequestBrokerAdapter> {
public:
    RequestBrokerAdapter();

    RequestBrokerAdapter(const RequestBrokerAdapter&) = delete;
    RequestBrokerAdapter& operator=(const RequestBrokerAdapter&) = delete;

    // True on success; false with error_state() saying why. Each call first clears the error.
    // A fresh socket on the address, probed with a heartbeat.
    [[nodiscard]] bool prepare_connection(const std::string& address, unsigned int timeout_ms) noexcept;
    // On true the reply holds the answer; the request is empty once the send was reached.
    [[nodiscard]] bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply) noexcept;
    // send_request in two halves, with work between them; see RequestBroker::start_request.
    [[nodiscard]] bool start_request(ipc_tools::Message& request) noexcept;
    [[nodiscard]] bool finish_request(ipc_tools::Message& reply) noexcept;
    [[nodiscard]] bool ping_server_if_quiet(const std::string& client_uid) noexcept;
    // The last exchange of a stopping connection: one poll of the time-out, not abandoned on a
    // stop; a reply that `give_up` stops waiting for ends it as timed_out.
    [[nodiscard]] bool send_parting_request(ipc_tools::Message& request, ipc_tools::Message& reply,
                                            const ipc_tools::RequestBroker::StopCheck& give_up = {}) noexcept;

    // Set before the connection is prepared; see RequestBroker. An exchange given up on a stop
    // ends as timed_out.
    void set_stop_check(ipc_tools::RequestBroker::StopCheck check);
    void set_max_reply_bytes(int64_t bytes);

    // The outcome of the last of the three operations above.
    [[nodiscard]] const ErrorState& error_state() const { return m_error_state; }

private:
    template <typename F>
    bool invoke(const F& body);

    ipc_tools::RequestBroker m_request_broker;
    ErrorState m_error_state;
};

}  // namespace seq_relay
