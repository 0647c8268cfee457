#pragma once
// ReadProcessingProtocol: moves reads while one connection to the server lasts. Each turn of its
// loop pushes the front entry of the read buffer's queue (the raw blocks of one read, or one
// batch), pulls back one called read or completed batch while reads are submitted and rebuilds
// it into its read holder, pings a quiet server, and sends NO_MORE_DATA once the caller has
// finished and the queue is empty. The loop runs on the client's worker thread; stop and
// set_no_more_data may come from any thread. It keeps the last failure and returns it when the
// loop ends. It owns nothing: the read buffer and the adapter are lent to each loop.

#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"
#include "seq_relay/abstract_read_processing_protocol.h"
#include "seq_relay/read_buffer.h"
#include "seq_relay/request_broker_adapter.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace seq_relay {

class ReadProcessingProtocol : public AbstractReadProcessingProtocol,
                               common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    // The outcome of one push or pull.
    enum class Result {
        done = 0,    // an entry was accepted, or a called read or batch taken in
        failed = 1,  // m_error_state says why; the loop ends
        idle = 2,    // the server took or gave nothing this time
    };

    ReadProcessingProtocol();
    ~ReadProcessingProtocol() override;

    ReadProcessingProtocol(const ReadProcessingProtocol&) = delete;
    ReadProcessingProtocol& operator=(const ReadProcessingProtocol&) = delete;

    // Needs a connection id (contract). Turns until stopped or until something fails; the failure
    // is returned, {no_error, ""} after a stop.
    [[nodiscard]] ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) override;
    void stop() override;
    void set_connection_id(std::string id) override;
    void set_enable_moves(bool enable) override;
    void set_no_more_data() override;

    // True until stop has been called.
    [[nodiscard]] bool keep_alive() const;

private:
    [[nodiscard]] Result push_into_server(RequestBrokerAdapter* request_broker);
    [[nodiscard]] Result pull_from_server(RequestBrokerAdapter* request_broker);
    [[nodiscard]] Result pull_single_read(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    [[nodiscard]] Result pull_completed_batch(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    [[nodiscard]] bool send_no_more_data(RequestBrokerAdapter* request_broker);
    // Rebuilds the read of a first called block, fetching its further blocks; the holder now
    // carrying the results (the submitted read, or a sub-read stored in the buffer), or null with
    // m_error_state set.
    [[nodiscard]] interfaces::ReadHolder* process_read_message(RequestBrokerAdapter* request_broker,
                                                               const vexil_ipc::ReadBlockData* block);
    // NO_MORE_DATA is due: asked for, nothing left to push, not yet sent on this connection.
    [[nodiscard]] bool no_more_data_due() const;

    ErrorState m_error_state;
    ReadBuffer* m_read_buffer = nullptr;
    bool m_enable_moves = false;
    std::string m_connection_id;
    mutable std::mutex m_stop_mutex;
    bool m_stop = false;
    std::atomic<bool> m_no_more_data{false};
    std::atomic<bool> m_sent_no_more_data{false};
};

}  // namespace seq_relay
