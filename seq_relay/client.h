#pragma once
// Client: the engine behind one connection of the public client. It owns the connection state,
// the connection protocol, the read-processing protocol and the read buffer, and runs one worker
// thread, "client_worker", which makes the connection, runs the read-processing loop while it
// lasts, connects again after a time-out within the reconnect window, and leaves the state
// disconnected or error when it ends; every read still held then goes back to the output queue
// without results, so none is destroyed. Caller threads pass reads, take completed reads, wait
// with finish_by and stop the worker with disconnect or by destroying the Client; every public
// member may be called from any thread. A Client connects once; the public client makes a new
// one for every connect.
//
// Reads the read buffer refuses on inspection (a missing or mistyped key the messages need, a tag
// or duration beyond 32 bits, a tag still in use by a read not yet collected, two reads of a list
// under one tag, a block size of 0) make pass_read and pass_reads throw the buffer's std
// exception unchanged, before anything is taken: the caller keeps every read, untouched and in
// order.

#include "common/state_logger.h"
#include "common/trace.h"
#include "interfaces/config_details.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "seq_relay/abstract_connection_protocol.h"
#include "seq_relay/abstract_read_processing_protocol.h"
#include "seq_relay/client_connection_state.h"
#include "seq_relay/read_buffer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace seq_relay {

enum class ClientQueueReadsResult : uint32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
};

// The enumerator's name; std::runtime_error "unrecognised PassReadResult" for any other value.
std::string to_string(ClientQueueReadsResult result);
std::ostream& operator<<(std::ostream& stream, ClientQueueReadsResult result);
// The read buffer's result as the client reports it; std::runtime_error
// "Unrecognised BufferQueueReadsResult value" for a value outside the buffer's three.
[[nodiscard]] ClientQueueReadsResult to_client_queue_reads_result(BufferQueueReadsResult result);

// Now plus the window: the time until which a timed-out connection is tried again.
[[nodiscard]] std::chrono::system_clock::time_point calculate_reconnect_timeout_time(std::chrono::seconds window);

class Client : common::diagnostics::tracing::TraceDomain<Client>, public common::diagnostics::state::StateProvider {
public:
    using ThreadStartCallback = void (*)();
    // Asked, on the waiting caller's thread, about every GIVE_UP_CHECK_INTERVAL while a call
    // waits; true gives the wait up. Empty: never.
    using GiveUpCheck = std::function<bool()>;
    static constexpr std::chrono::milliseconds GIVE_UP_CHECK_INTERVAL{50};

    // Connection attempts (and connections) that end within the longest pause start at least a
    // pause apart, the pause doubling from the first to the longest, so that a server that fails
    // them at once is not flooded; one that lasted longer is followed by the next at once.
    static constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{10};
    static constexpr std::chrono::milliseconds LONGEST_RETRY_PAUSE{1000};

    // The read buffer is made and configured here, so no read is ever accepted into a buffer
    // that is later replaced. The callback, when not null, runs once at the start of the worker.
    Client(size_t block_size, size_t max_reads_queued, size_t max_read_failures, bool enable_moves,
           ThreadStartCallback thread_start_callback);
    // Stops and joins the worker.
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the worker and returns once it has connected for the first time or has ended (then
    // with its final status set), with the state as it was then: another thread may have
    // disconnected since. Once per Client: a second call throws std::logic_error. A query
    // time-out of 0 would make every exchange fail at once: std::invalid_argument, and nothing
    // starts. Given up, it stops and joins the worker as disconnect does, without waiting for
    // the reply to DISCONNECT, and returns the state after that.
    std::shared_ptr<ClientConnectionStateSnapshot> connect(const std::string& address, uint32_t query_timeout_ms,
                                                           uint32_t file_load_timeout_s, ipc_tools::ConnectionInfo info,
                                                           const GiveUpCheck& give_up = {});
    // Stops and joins the worker, then turns an error status into disconnected. The worker sees
    // the stop within a slice of every wait (exchanges, load polling, reconnect pauses) and
    // then sends DISCONNECT, waiting one query time-out for its reply. Given up, it returns
    // false with the worker still stopping; a later call, or the destructor, joins it. From
    // then on the reply to DISCONNECT is not waited for: the worker ends within a slice.
    bool disconnect(const GiveUpCheck& give_up = {});
    // Stops new reads, then polls every 100 ms until nothing is queued or submitted, the status
    // is disconnected or error, or the time-out in seconds has passed (0: no limit); joins the
    // worker. True only when every read passed has come back processed: nothing is left queued
    // or submitted, and no read was handed back without results.
    // Given up, it returns false at once, leaving the worker running without new reads.
    [[nodiscard]] bool finish_by(size_t timeout_s, const GiveUpCheck& give_up = {});
    // No more reads will come: later ones are refused, and the server is told once the queue is
    // empty.
    void set_no_more_data();
    // Before connect.
    void set_reconnect_timeout(std::chrono::seconds timeout);
    // Stops taking reads and asks the worker to end, without waiting: a connect, finish_by or
    // disconnect in progress on another thread returns soon after. For an owner that must wait
    // until others let go of the Client.
    void request_stop();

    // Queue a read, or a list all or nothing, waiting up to timeout_ms for room.
    // not_accepting_reads, without waiting and leaving the reads with the caller, before connect,
    // after set_no_more_data or finish_by, once the worker has ended and while the status is
    // error. Throws as described at the top of this file.
    [[nodiscard]] ClientQueueReadsResult pass_read(interfaces::ReadHolder& read, size_t timeout_ms);
    [[nodiscard]] ClientQueueReadsResult pass_reads(interfaces::ReadList& reads, size_t timeout_ms);
    // Appends every completed read, oldest first; the priority is not used.
    void get_completed_reads(interfaces::ReadList& out, interfaces::ReadPriority priority);
    // Reads an earlier engine completed and nobody collected: they come out of
    // get_completed_reads ahead of this engine's own, and their tags stay in use until then.
    // `reads` is left empty.
    void put_back_completed_reads(interfaces::ReadList& reads);
    [[nodiscard]] size_t num_completed_reads() const;
    [[nodiscard]] size_t num_buffered_samples() const;
    // Whether pass_read would refuse the tag as in use (ReadBuffer::tag_in_use).
    [[nodiscard]] bool read_tag_in_use(uint64_t read_tag) const;

    [[nodiscard]] ClientConnectionState& get_connection_state() { return m_client_connection_state; }
    [[nodiscard]] const ClientConnectionState& get_connection_state() const { return m_client_connection_state; }
    // Neither disconnected nor error.
    [[nodiscard]] bool connection_status_is_active() const;
    // connect has started the worker and the worker has ended: nothing but disconnect changes
    // the status any more.
    [[nodiscard]] bool has_ended() const;
    [[nodiscard]] interfaces::ConfigDetails get_basecalling_config() const;
    [[nodiscard]] std::string get_alignment_sam_header() const;
    // What the server said at the latest connection.
    [[nodiscard]] ipc_tools::ConnectedInfo get_connected_info() const;
    [[nodiscard]] std::shared_ptr<ReadBuffer> get_read_buffer() { return m_read_buffer; }
    [[nodiscard]] std::shared_ptr<const ReadBuffer> get_read_buffer() const { return m_read_buffer; }

    // Replace a collaborator; only before connect, since the worker uses them without a lock.
    void set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol);
    void set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol);

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

private:
    void start_worker_thread();
    void join_worker_thread();
    // Waits until the worker has ended; false when given up first.
    [[nodiscard]] bool wait_for_worker_end(const GiveUpCheck& give_up);
    void worker_loop();
    // The connection attempts, until one ends in an error other than a time-out, the window
    // passes or a stop is asked for; the error that ended them, and whether the last attempt
    // had connected.
    [[nodiscard]] ErrorState run_connections(bool& last_attempt_connected);
    // One connection: the handshake, then the read loop while it lasts.
    [[nodiscard]] ErrorState run_connection(bool& connected);
    void end_worker(const ErrorState& error, bool last_attempt_connected);
    void release_connect_waiter();
    [[nodiscard]] bool stop_requested() const;
    // Waits until the time or a stop request; false when stopped.
    bool wait_unless_stopped(std::chrono::steady_clock::time_point until);

    ClientConnectionState m_client_connection_state;
    std::shared_ptr<AbstractConnectionProtocol> m_connection_protocol;
    // Set once, here, before any thread can see it; callers use it without a lock.
    const std::shared_ptr<ReadBuffer> m_read_buffer;
    std::shared_ptr<AbstractReadProcessingProtocol> m_read_processing_protocol;
    const ThreadStartCallback m_thread_start_callback;
    std::thread m_worker_thread;
    // Serialises starting and joining the worker between caller threads; guards the flag.
    std::mutex m_worker_thread_mutex;
    bool m_worker_started = false;
    std::atomic<bool> m_accept_data{false};
    // Asked for by set_no_more_data or finish_by: reads are never accepted again.
    std::atomic<bool> m_no_more_data{false};
    size_t m_connect_wait_count = 1;
    std::mutex m_connect_wait_mutex;
    std::condition_variable m_connect_wait_condition;
    // The state when the worker released the caller of connect; guarded by m_connect_wait_mutex.
    std::shared_ptr<ClientConnectionStateSnapshot> m_connect_outcome;
    ipc_tools::ConnectionInfo m_connection_info;
    uint32_t m_file_load_timeout = 0;
    std::chrono::seconds m_reconnect_timeout{300};
    // The buffer's limits are set where it is made; this one is reported.
    const size_t m_max_read_failures;
    // Written by the worker at every connection, copied by callers.
    mutable std::mutex m_connected_info_mutex;
    ipc_tools::ConnectedInfo m_connected_info;
    // A stop request, seen by the worker between connection attempts and inside every wait of
    // an attempt or exchange; and the end of the worker, for waits that may be given up.
    mutable std::mutex m_stop_mutex;
    std::condition_variable m_stop_condition;
    bool m_stop = false;
    // True while no worker runs: before connect and once it has ended.
    bool m_worker_ended = true;
    // A worker has been started.
    bool m_worker_launched = false;
    // Set by a wait given up on a stop: the worker's DISCONNECT goes out, its reply unawaited.
    std::atomic<bool> m_farewell_unawaited{false};
};

}  // namespace seq_relay
