/*
 * Keeps one worker thread connected to the server on behalf of callers on other threads. Callers
 * queue reads into a shared read buffer and collect them from it; the worker passes that buffer to
 * the read processing protocol for as long as a connection lasts and connects again after a
 * time-out. connect starts the worker and waits for its first outcome. Stopping always goes
 * through request_stop, and whoever joins the thread must not hold a lock the worker takes on its
 * way out. When the worker ends, it gives back the reads still held and leaves the final status
 * for callers to see.
 */
#include "seq_relay/client.h"

#include "common/logger.h"
#include "common/thread_exit.h"
#include "common/thread_name.h"
#include "seq_relay/connection_protocol.h"
#include "seq_relay/read_processing_protocol.h"

#include <gsl/util>

#include <array>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

namespace seq_relay {

namespace {

// to_string indexes this table by the numeric value of the result, so the order here has to follow
// the enumerators.
constexpr std::array<std::string_view, 3> QUEUE_RESULT_NAMES = {"success", "not_accepting_reads", "queue_full"};

// finish_by measures its timeout by counting polls, so these two values must change together: 100
// ms a poll makes 10 polls a second.
constexpr std::chrono::milliseconds FINISH_POLL_INTERVAL{100};
constexpr float FINISH_POLLS_PER_SECOND = 10.0f;

// The limits are set before anyone else holds the buffer, so no read can be queued under other
// ones.
std::shared_ptr<ReadBuffer> make_read_buffer(size_t block_size, size_t max_reads_queued, size_t max_read_failures) {
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->set_block_size(block_size);
    buffer->set_max_input_queue_size(max_reads_queued);
    buffer->set_max_read_failures(max_read_failures);
    return buffer;
}

// The text of whatever was thrown, for an error state.
std::string current_exception_text() {
    // The bare rethrow needs an exception being handled, so this may only be called from inside a
    // catch block; elsewhere it would end the program.
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Waits until `done`, asking `give_up` before each slice without the lock; false when given up.
template <typename Done>
bool wait_unless_given_up(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Done done,
                          const Client::GiveUpCheck& give_up) {
    // The caller holds the lock on entry and holds it again on either return. A change made while
    // give_up runs unlocked is not lost, because wait_for tests done before it sleeps. Without a
    // give_up check the wait has no limit.
    while (!done()) {
        if (give_up) {
            lock.unlock();
            const bool given_up = give_up();
            lock.lock();
            // Giving up wins even if done became true while the lock was released.
            if (given_up) {
                return false;
            }
        }
        (void)condition.wait_for(lock, Client::GIVE_UP_CHECK_INTERVAL, done);
    }
    return true;
}

}  // namespace

// A value outside the table throws instead of reading past its end; a negative one turns into a
// huge index and is caught as well.
std::string to_string(ClientQueueReadsResult result) {
    const auto index = static_cast<size_t>(result);
    if (index >= QUEUE_RESULT_NAMES.size()) {
        throw std::runtime_error("unrecognised PassReadResult");
    }
    return std::string(QUEUE_RESULT_NAMES[index]);
}

std::ostream& operator<<(std::ostream& stream, ClientQueueReadsResult result) {
    return stream << to_string(result);
}

// Each value is mapped by name, not cast, so the two enums may number their values differently.
// The throw is reached only by a value that is none of the three.
ClientQueueReadsResult to_client_queue_reads_result(BufferQueueReadsResult result) {
    switch (result) {
    case BufferQueueReadsResult::success:
        return ClientQueueReadsResult::success;
    case BufferQueueReadsResult::queue_full:
        return ClientQueueReadsResult::queue_full;
    case BufferQueueReadsResult::not_accepting_reads:
        return ClientQueueReadsResult::not_accepting_reads;
    }
    throw std::runtime_error("Unrecognised BufferQueueReadsResult value");
}

// Only the trace text is cut to milliseconds; the returned deadline keeps the clock's full
// precision.
std::chrono::system_clock::time_point calculate_reconnect_timeout_time(std::chrono::seconds window) {
    const auto deadline = std::chrono::system_clock::now() + window;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch());
    common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol>::write_trace(
            "calculate_reconnect_timeout_time", "retry until (ms): " + std::to_string(since_epoch.count()));
    return deadline;
}

Client::Client(size_t block_size, size_t max_reads_queued, size_t max_read_failures, bool enable_moves,
               ThreadStartCallback thread_start_callback)
    : m_connection_protocol(std::make_shared<ConnectionProtocol>(m_client_connection_state)),
      m_read_buffer(make_read_buffer(block_size, max_reads_queued, max_read_failures)),
      m_read_processing_protocol(std::make_shared<ReadProcessingProtocol>()),
      m_thread_start_callback(thread_start_callback),
      m_max_read_failures(max_read_failures) {
    auto trace = create_trace("Client");
    // The cast holds because the initialiser list has just made a ConnectionProtocol.
    auto& protocol = static_cast<ConnectionProtocol&>(*m_connection_protocol);
    // Both checks capture this client, so they may run only while it lives; the destructor joins
    // the worker for that reason among others.
    protocol.set_stop_check([this] { return stop_requested(); });
    protocol.set_farewell_check([this] { return m_farewell_unawaited.load(); });
    protocol.set_max_reply_bytes(ipc_tools::largest_reply_bytes(block_size));
    m_read_processing_protocol->set_enable_moves(enable_moves);
}

// An exception leaving a destructor would end the program, so it is dropped here. The join has no
// limit in time: it lasts until the worker has reacted to the stop.
Client::~Client() {
    try {
        auto trace = create_trace("~Client");
        join_worker_thread();
    } catch (...) {
    }
}

// A failed connection is not thrown but found in the returned snapshot. Exceptions are left for
// wrong use, a zero timeout or a second connect, and for a thread that cannot be started.
std::shared_ptr<ClientConnectionStateSnapshot> Client::connect(const std::string& address, uint32_t query_timeout_ms,
                                                               uint32_t file_load_timeout_s,
                                                               ipc_tools::ConnectionInfo info,
                                                               const GiveUpCheck& give_up) {
    auto trace = create_trace("connect");
    if (query_timeout_ms == 0) {
        throw std::invalid_argument("The query timeout must be above 0 ms.");
    }
    {
        // One lock covers the test and the start, so two callers cannot both start a worker. It is
        // released before the wait, because the join on the give-up path takes the same mutex.
        const std::lock_guard lock(m_worker_thread_mutex);
        if (m_worker_started) {
            throw std::logic_error("An engine client connects only once.");
        }
        m_connection_info = std::move(info);
        m_file_load_timeout = file_load_timeout_s;
        m_connection_protocol->set_connection_params(address, query_timeout_ms);
        start_worker_thread();
    }
    std::unique_lock lock(m_connect_wait_mutex);
    if (!wait_unless_given_up(lock, m_connect_wait_condition, [this] { return m_connect_wait_count == 0; }, give_up)) {
        // The worker takes this mutex in release_connect_waiter as it ends; joining it with the
        // mutex held would deadlock.
        lock.unlock();
        trace.message("given up");
        // Set before the stop is requested, so that the worker's farewell check already sees it
        // when it winds down.
        m_farewell_unawaited = true;
        disconnect();
        return m_client_connection_state.create_snapshot();
    }
    // Only when the worker could not make it.
    return m_connect_outcome ? m_connect_outcome : m_client_connection_state.create_snapshot();
}

// The wait comes before the join because a join cannot be given up. When it returns false the
// worker has been told to stop but is not joined yet; a later call, or the destructor, does that.
bool Client::disconnect(const GiveUpCheck& give_up) {
    auto trace = create_trace("disconnect");
    request_stop();
    if (!wait_for_worker_end(give_up)) {
        trace.message("given up");
        m_farewell_unawaited = true;
        return false;
    }
    join_worker_thread();
    (void)m_client_connection_state.set_status_if(ClientStatus::error, ClientStatus::disconnected);
    return true;
}

// True means that all reads were processed and none came back without results. A timeout of 0
// waits without limit. Giving up returns false at once and leaves the worker running, whereas a
// timeout still stops and joins it.
bool Client::finish_by(size_t timeout_s, const GiveUpCheck& give_up) {
    auto trace = create_trace("finish_by");
    set_no_more_data();
    m_accept_data = false;
    size_t polls = 0;
    while (!m_read_buffer->all_reads_processed()) {
        // Once the client is disconnected or in error, waiting longer would not get the remaining
        // reads processed.
        const ClientStatus status = m_client_connection_state.get_status();
        if (status == ClientStatus::disconnected || status == ClientStatus::error) {
            break;
        }
        std::this_thread::sleep_for(FINISH_POLL_INTERVAL);
        if (give_up && give_up()) {
            trace.message("given up");
            return false;
        }
        ++polls;
        // With timeout_s = 2 the limit is 20 polls, and the loop ends on the 21st, after about 2.1
        // s plus the time spent in give_up.
        if (timeout_s != 0 &&
            static_cast<float>(polls) > FINISH_POLLS_PER_SECOND * static_cast<float>(timeout_s)) {
            break;
        }
    }
    // The join comes before the result is judged, because end_worker hands back the reads still
    // held. The count of reads returned without results is therefore needed next to
    // all_reads_processed.
    join_worker_thread();
    return m_read_buffer->all_reads_processed() && m_read_buffer->num_reads_returned_without_results() == 0;
}

// May be called before connect: start_worker_thread looks at m_no_more_data and then does not open
// the client for reads.
void Client::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    // The buffer refuses reads from here on, so nothing can be queued behind NO_MORE_DATA.
    m_no_more_data = true;
    m_accept_data = false;
    m_read_buffer->set_no_more_data();
    m_read_processing_protocol->set_no_more_data();
}

// A deadline already running keeps its old window. The new one counts from the next time
// run_connections sets a deadline, at its start or after an attempt that connected.
void Client::set_reconnect_timeout(std::chrono::seconds timeout) {
    write_trace("set_reconnect_timeout", std::to_string(timeout.count()));
    m_reconnect_timeout = timeout;
}

// A refusal here comes at once and does not touch the read; timeout_ms matters only inside the
// buffer.
ClientQueueReadsResult Client::pass_read(interfaces::ReadHolder& read, size_t timeout_ms) {
    auto trace = create_hftrace("pass_read");
    if (!m_accept_data || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    return to_client_queue_reads_result(m_read_buffer->queue_read(read, timeout_ms));
}

ClientQueueReadsResult Client::pass_reads(interfaces::ReadList& reads, size_t timeout_ms) {
    auto trace = create_hftrace("pass_reads");
    if (!m_accept_data || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    return to_client_queue_reads_result(m_read_buffer->queue_reads(reads, timeout_ms));
}

// The priority has no influence on which reads are returned.
void Client::get_completed_reads(interfaces::ReadList& out, interfaces::ReadPriority /*priority*/) {
    m_read_buffer->get_reads_out(out);
}

void Client::put_back_completed_reads(interfaces::ReadList& reads) {
    m_read_buffer->put_back_completed_reads(reads);
}

size_t Client::num_completed_reads() const {
    return m_read_buffer->num_reads_out();
}

size_t Client::num_buffered_samples() const {
    return m_read_buffer->num_samples_in_queued_reads();
}

// m_worker_launched tells a worker that ran and ended from a launch that failed, which also leaves
// m_worker_ended set. True does not mean that the thread has been joined.
bool Client::has_ended() const {
    const std::lock_guard lock(m_stop_mutex);
    return m_worker_launched && m_worker_ended;
}

bool Client::read_tag_in_use(uint64_t read_tag) const {
    return m_read_buffer->tag_in_use(read_tag);
}

// Every status other than these two counts as active, including those from before a connection is
// made.
bool Client::connection_status_is_active() const {
    const ClientStatus status = m_client_connection_state.get_status();
    return status != ClientStatus::disconnected && status != ClientStatus::error;
}

interfaces::ConfigDetails Client::get_basecalling_config() const {
    return m_connection_protocol->get_config_details();
}

std::string Client::get_alignment_sam_header() const {
    return m_connection_protocol->get_alignment_file_header();
}

// Returns a copy taken under the lock, since the worker replaces the value with each new
// connection.
ipc_tools::ConnectedInfo Client::get_connected_info() const {
    const std::lock_guard lock(m_connected_info_mutex);
    return m_connected_info;
}

// The replacement gets none of what the constructor set on the first protocol: the stop check, the
// farewell check and the reply size limit. The worker uses this pointer without a lock, so it has
// to be set before connect.
void Client::set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol) {
    m_connection_protocol = std::move(protocol);
}

// As above, this belongs before connect, and the constructor's enable_moves setting is not passed
// on to the replacement.
void Client::set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol) {
    m_read_processing_protocol = std::move(protocol);
}

void Client::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("m_client_connection_state", to_string(m_client_connection_state.get_status()));
    logger.log("m_accept_data", m_accept_data.load());
    logger.log("m_max_read_failures", static_cast<unsigned long>(m_max_read_failures));
    const auto section = logger.create_child_section("ReadBuffer");
    m_read_buffer->report_state(logger);
}

// connect calls this with m_worker_thread_mutex held.
void Client::start_worker_thread() {
    auto trace = create_trace("start_worker_thread");
    // A buffer that already refuses reads keeps the client from accepting them.
    m_accept_data = !m_no_more_data;
    const auto set_worker_ended = [this](bool ended) {
        const std::lock_guard lock(m_stop_mutex);
        m_worker_ended = ended;
        m_worker_launched = !ended;
    };
    // Has to come before the thread exists: a worker may end before the std::thread constructor
    // returns, and clearing the flag afterwards would leave wait_for_worker_end waiting for good.
    set_worker_ended(false);
    try {
        m_worker_thread = std::thread([this] { worker_loop(); });
    } catch (...) {
        // Undoes the preparations, so that nobody waits for a thread that was never made.
        // m_worker_started stays false, and connect may be tried again.
        m_accept_data = false;
        set_worker_ended(true);
        throw;
    }
    m_worker_started = true;
}

// Runs more than once in an ordinary shutdown, since both disconnect and join_worker_thread call
// it.
void Client::request_stop() {
    m_accept_data = false;
    m_read_buffer->set_no_more_data();
    m_read_processing_protocol->stop();
    {
        // The flag changes under the mutex so that a waiter between testing it and falling asleep
        // cannot miss the notification.
        const std::lock_guard lock(m_stop_mutex);
        m_stop = true;
    }
    m_stop_condition.notify_all();
}

bool Client::wait_for_worker_end(const GiveUpCheck& give_up) {
    std::unique_lock lock(m_stop_mutex);
    return wait_unless_given_up(lock, m_stop_condition, [this] { return m_worker_ended; }, give_up);
}

void Client::join_worker_thread() {
    auto trace = create_trace("join_worker_thread");
    request_stop();
    // Keeps two callers from joining the same thread; the second finds it no longer joinable. The
    // worker must never take this mutex, because it is held during the join.
    const std::lock_guard lock(m_worker_thread_mutex);
    if (m_worker_thread.joinable()) {
        m_worker_thread.join();
    }
}

void Client::worker_loop() {
    brim::util::set_thread_name("client_worker");
    auto trace = create_trace("worker_loop");
    // On every way out: the caller of connect goes on, and the buffer takes no more reads.
    const auto on_exit = gsl::finally([this] {
        release_connect_waiter();
        m_read_buffer->set_no_more_data();
        {
            // m_worker_ended is set last, as it lets disconnect go on to the join. The client is
            // still alive for the notification below, because its destructor joins this thread.
            const std::lock_guard lock(m_stop_mutex);
            m_worker_ended = true;
        }
        m_stop_condition.notify_all();
    });
    try {
        ErrorState error;
        bool last_attempt_connected = false;
        if (m_thread_start_callback != nullptr) {
            try {
                m_thread_start_callback();
            } catch (const common::ThreadExit&) {
                // ThreadExit is passed on ahead of each catch-all on the worker's path, so it is
                // never recorded as a connection error.
                throw;
            } catch (...) {
                // With this error no connection is tried; end_worker reports it like a failed
                // attempt.
                error = {ConnectionError::failed, "Exception thrown in thread start callback: " + current_exception_text()};
            }
        }
        if (error.error == ConnectionError::no_error) {
            error = run_connections(last_attempt_connected);
        }
        end_worker(error, last_attempt_connected);
        trace.message(to_string(m_client_connection_state.get_error_state()));
    } catch (const common::ThreadExit&) {
        throw;
    } catch (...) {
        SR_LOG_ERROR << "Client worker ended by an exception: " << current_exception_text();
    }
}

// Only a time-out leads to another attempt; any other outcome, success included, ends the loop. If
// a stop is requested before the first attempt, the result is no error.
ErrorState Client::run_connections(bool& last_attempt_connected) {
    auto deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
    auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(FIRST_RETRY_PAUSE);
    ErrorState error;
    while (!stop_requested()) {
        const auto attempt_start = std::chrono::steady_clock::now();
        const ErrorState before = error;
        error = run_connection(last_attempt_connected);
        // A stop gives up the exchange or wait in progress as a time-out: the outcome is then
        // what came before it, the time-out that made this a reconnection or none.
        if (error.error == ConnectionError::timed_out && stop_requested()) {
            error = before;
            break;
        }
        // The window counts from the end of the last working connection. With a window of 30 s, a
        // connection that times out after ten minutes still gets 30 s of retries.
        if (last_attempt_connected) {
            deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
        }
        if (error.error != ConnectionError::timed_out || std::chrono::system_clock::now() >= deadline) {
            break;
        }
        // An attempt or connection that lasted is followed at once; quick failures start at
        // least a growing pause apart.
        if (std::chrono::steady_clock::now() - attempt_start >= LONGEST_RETRY_PAUSE) {
            pause = FIRST_RETRY_PAUSE;
            continue;
        }
        // The pause runs from the start of the attempt, so an attempt that took longer than the
        // pause is followed without waiting. The deadline is tested again because it may have
        // passed during the pause.
        if (!wait_unless_stopped(attempt_start + pause) || std::chrono::system_clock::now() >= deadline) {
            break;
        }
        // Quick failures in a row wait once, twice, then four times the first pause, up to the
        // longest.
        pause = std::min<std::chrono::steady_clock::duration>(2 * pause, LONGEST_RETRY_PAUSE);
    }
    return error;
}

// connected becomes true only once the server has given a client id; end_worker relies on it to
// decide whether a DISCONNECT may be sent. Exceptions become a failed error, which run_connections
// does not retry.
ErrorState Client::run_connection(bool& connected) {
    connected = false;
    RequestBrokerAdapter* adapter = nullptr;
    try {
        adapter = m_connection_protocol->establish_server_connection(m_connection_info, m_file_load_timeout);
    } catch (const common::ThreadExit&) {
        throw;
    } catch (...) {
        return {ConnectionError::failed, "Connection attempt failed: " + current_exception_text()};
    }
    if (adapter == nullptr) {
        return m_connection_protocol->error_state();
    }
    const ipc_tools::ConnectedInfo info = m_connection_protocol->get_connected_info();
    {
        const std::lock_guard lock(m_connected_info_mutex);
        m_connected_info = info;
    }
    if (info.client_uid.empty()) {
        // Nothing can be sent for a connection without an id, not even its DISCONNECT.
        return {ConnectionError::bad_reply, "Server connected without a client id"};
    }
    connected = true;
    auto trace = create_trace("run_connection");
    try {
        // Both need the id of this connection before process_reads starts, also on a reconnection,
        // where the server may have given a new one.
        m_read_buffer->set_connection_id(info.client_uid);
        m_read_processing_protocol->set_connection_id(info.client_uid);
        trace.message("connected");
        trace.message("server version: " + info.server_version);
        trace.message("server minimap version: " + info.minimap_version);
        // Must come before process_reads, which keeps the worker busy while the connection lasts;
        // otherwise connect would not return until it was over.
        release_connect_waiter();
        ErrorState error = m_read_processing_protocol->process_reads(m_read_buffer.get(), adapter);
        trace.message(to_string(error));
        return error;
    } catch (const common::ThreadExit&) {
        throw;
    } catch (...) {
        return {ConnectionError::failed, "Read processing failed: " + current_exception_text()};
    }
}

// The buffer is closed before the held reads are returned, since a read queued in between would
// stay behind with nobody to process it.
void Client::end_worker(const ErrorState& error, bool last_attempt_connected) {
    m_accept_data = false;
    m_read_buffer->set_no_more_data();
    // Nothing will process them now: every read still held goes back to its caller.
    m_read_buffer->return_held_reads();
    if (error.error != ConnectionError::no_error) {
        // An error is left from an attempt; a worker that never began one starts it here.
        if (m_client_connection_state.get_status() == ClientStatus::disconnected) {
            m_client_connection_state.set_status(ClientStatus::preparing_connection);
        }
        m_client_connection_state.set_error(error);
        SR_LOG_ERROR << "Connection error. " << to_string(error);
    }
    // After a time-out no DISCONNECT is sent, and none is sent when the last attempt got no client
    // id.
    if (last_attempt_connected && m_client_connection_state.get_error_state().error != ConnectionError::timed_out) {
        m_connection_protocol->disconnect_from_server();
    }
    // An error status is left standing, so that callers can still see why the worker ended.
    const ClientStatus status = m_client_connection_state.get_status();
    if (status != ClientStatus::error && status != ClientStatus::disconnected) {
        m_client_connection_state.set_status(ClientStatus::disconnected);
    }
}

void Client::release_connect_waiter() {
    // Taken before the waiter goes on, so that it answers with what ended its wait.
    std::shared_ptr<ClientConnectionStateSnapshot> outcome;
    // If memory runs out the outcome stays null, and connect takes a fresh snapshot instead.
    try {
        outcome = m_client_connection_state.create_snapshot();
    } catch (const std::bad_alloc&) {
        // The waiter takes the state as it finds it.
    }
    {
        // Called on each connection and again when the worker ends. Once the count is zero,
        // further calls change nothing, so connect answers with the first outcome and the count
        // cannot wrap below zero.
        const std::lock_guard lock(m_connect_wait_mutex);
        if (m_connect_wait_count == 0 || --m_connect_wait_count != 0) {
            return;
        }
        m_connect_outcome = std::move(outcome);
    }
    m_connect_wait_condition.notify_all();
}

// Takes m_stop_mutex, which is not recursive, so it must not be called with that mutex held.
bool Client::stop_requested() const {
    const std::lock_guard lock(m_stop_mutex);
    return m_stop;
}

// False means a stop was requested, true that the time was reached. A time already past returns at
// once, still reporting a stop.
bool Client::wait_unless_stopped(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_stop_mutex);
    return !m_stop_condition.wait_until(lock, until, [this] { return m_stop; });
}

}  // namespace seq_relay
