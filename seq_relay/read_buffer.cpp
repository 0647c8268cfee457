/*
 * Keeps a client's reads from the moment a caller passes them until they are collected, with one
 * mutex guarding the state and one condition variable for callers waiting for room. A queueing
 * call builds its messages outside the lock, then appends them and the reads to two queues kept in
 * step. Submission moves the front entry's reads to a map by tag, and retrieval moves them to the
 * output list, followed by sub-reads parked for them; short reads go there directly. A new
 * connection id rebuilds and requeues what is held, or hands submitted reads back after too many
 * failures. Hold counts stop a tag being reused before collection.
 */
#include "seq_relay/read_buffer.h"

#include "common/contract.h"
#include "data_wrappers/metadata_lookup.h"
#include "ipc_tools/read_block_messages.h"
#include "seq_relay/read_entry_plan.h"

#include <gsl/util>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

namespace seq_relay {

namespace {

using interfaces::ReadHolder;
using interfaces::ReadList;
using ipc_tools::Message;

const std::string COMPLETED = "Completed: ";

const char SINGLE_READ_BUILD_FAILED[] =
        "Failed to construct IPC message(s) for single read, possibly due to insufficient memory.";
// This text and the batch one below are handed around as plain pointers in
// PlannedMessages::failure, so they must keep static lifetime.
const char LISTED_READ_BUILD_FAILED[] =
        "Failed to construct IPC message(s) for read, possibly due to insufficient memory.";
const char BATCH_BUILD_FAILED[] = "Failed to construct IPC message for read(s), possibly due to insufficient memory.";
const char REQUEUED_READ_BUILD_FAILED[] =
        "Failed to construct IPC message(s) for requeued read, possibly due to insufficient memory.";

// Reads a description of the reads handed back without results names; the rest are counted.
constexpr size_t MAX_NAMED_READS_WITHOUT_RESULTS = 10;

// Spare nodes kept of each kind: enough for the reads a few full queues hold.
constexpr size_t MAX_SPARE_NODES = 1024;

// Longer waits are cut to a century, so that the deadline cannot overflow the clock.
constexpr size_t MAX_WAIT_MS = size_t{100} * 365 * 24 * 3600 * 1000;

// Every message must be usable: an UNSET one marks a frame that could not be made, and an entry
// without messages would be marked submitted without being sent.
bool any_unusable(const std::vector<Message>& messages) {
    // The empty case needs its own test, because any_of over an empty range answers false and
    // would pass the vector as usable.
    return messages.empty() || std::any_of(messages.begin(), messages.end(), [](const Message& message) {
               return message.get_type() == ipc_tools::UNSET;
           });
}

// "start_time" travels as uint64; a value of another type would reach the server as 0.
void check_start_time(const ReadHolder& read) {
    (void)brim::data_wrappers::v2::optional_value<uint64_t>(read.metadata, "start_time");
}

// The reads of a plan that are sent, in the order they will be queued.
std::vector<const ReadHolder*> reads_to_send(const ReadEntryPlan& plan) {
    // The pointers refer to reads still sitting in the caller's list, so the result is valid only
    // while those nodes stay in place. Single reads come before batches, the same order in which
    // testable_queue_reads queues them.
    std::vector<const ReadHolder*> reads;
    for (const auto& it : plan.single_reads) {
        reads.push_back(&*it);
    }
    for (const auto& batch : plan.batches) {
        for (const auto& it : batch) {
            reads.push_back(&*it);
        }
    }
    return reads;
}

// Refuses what the server would receive wrongly, and two reads of a list under one tag, which
// neither the server nor the caller collecting them could tell apart; short reads count too. The
// tag and "duration" widths are the block writer's to refuse.
void check_reads_to_send(const ReadList& reads, const std::vector<const ReadHolder*>& to_send) {
    for (const auto* read : to_send) {
        check_start_time(*read);
    }
    // insert reports whether the tag was new, so a list with the tags 5, 6, 5 throws at its third
    // read. Nothing has been queued or moved by then.
    std::unordered_set<uint64_t> tags;
    for (const auto& read : reads) {
        if (!tags.insert(read.read_tag).second) {
            throw std::invalid_argument("Read tag " + std::to_string(read.read_tag) +
                                        " appears more than once in the list.");
        }
    }
}

// connection_ended leaves the switch and uses the return at the end, which also gives the function
// a value on every path. A new cause needs a case here and a text in
// describe_reads_returned_without_results.
const char* context_of(ReadBuffer::NoResultsCause cause) {
    switch (cause) {
    case ReadBuffer::NoResultsCause::lost_by_server:
        return "Read lost by the server, returned without results.";
    case ReadBuffer::NoResultsCause::repeated_server_failures:
        return "Read skipped due to repeated server failures.";
    case ReadBuffer::NoResultsCause::connection_ended:
        break;
    }
    return "Read returned without results: its connection has ended.";
}

// How the description of reads handed back without results names a read.
std::string name_of(const ReadHolder& read) {
    // Gives "tag 7 (abc)" for a read with tag 7 whose metadata holds the read_id "abc", and just
    // "tag 7" when there is no such string.
    std::string name = "tag " + std::to_string(read.read_tag);
    if (const auto* read_id = brim::data_wrappers::v2::find_value<std::string>(read.metadata, "read_id")) {
        name += " (" + *read_id + ")";
    }
    return name;
}

}  // namespace

// The default builders, used by every buffer until set_message_builders replaces them. The first
// makes the block messages of one read, the second a single message for a whole batch.
ReadMessageBuilders ReadMessageBuilders::standard() {
    return {[](const ReadHolder& read, size_t block_size, const std::string& client_uid) {
                return ipc_tools::create_raw_block_messages(read, block_size, client_uid);
            },
            [](const std::vector<const ReadHolder*>& reads, const std::string& client_uid) {
                return ipc_tools::create_read_batch_message(reads, client_uid);
            }};
}

// One queueing call, counted from its no-more-data check until it leaves, so that the destructor
// can wait for it. Made with the lock held; on leaving it takes the lock again if the call had
// released it, and the lock is released only after the count-down.
class ReadBuffer::QueueingCall {
public:
    // Must be declared after the caller's lock object, so that it is destroyed first and can still
    // take or hold that lock while counting down.
    QueueingCall(ReadBuffer& buffer, std::unique_lock<std::mutex>& lock,
                 common::diagnostics::tracing::Trace* trace)
        : m_buffer(buffer), m_lock(lock), m_trace(trace) {
        ++m_buffer.m_num_queue_read_waiting_threads;
    }
    ~QueueingCall() {
        // A call that fails or throws while building messages leaves with the lock released. The
        // count and the latch pointer are both guarded by the mutex, so it is taken again here.
        if (!m_lock.owns_lock()) {
            m_lock.lock();
        }
        const size_t remaining = --m_buffer.m_num_queue_read_waiting_threads;
        // The latch exists only once the destructor of the buffer has begun; calls that leave
        // earlier just lower the count.
        if (m_buffer.m_queue_read_latch) {
            m_buffer.m_queue_read_latch->count_down();
        }
        if (m_trace != nullptr) {
            m_trace->message([remaining] {
                return "counted down latch. m_num_queue_read_waiting_threads: " + std::to_string(remaining);
            });
        }
    }
    QueueingCall(const QueueingCall&) = delete;
    QueueingCall& operator=(const QueueingCall&) = delete;

private:
    ReadBuffer& m_buffer;
    std::unique_lock<std::mutex>& m_lock;
    common::diagnostics::tracing::Trace* m_trace;
};

// The messages of a planned call: one vector per single read, one message per batch, or the
// text of the first failure.
struct ReadBuffer::PlannedMessages {
    std::vector<std::vector<Message>> single_reads;
    std::vector<Message> batches;
    // Null means that every message was built. Otherwise the vectors stop at the entry that failed
    // and must not be queued.
    const char* failure = nullptr;
};

ReadBuffer::ReadBuffer() : m_message_builders(ReadMessageBuilders::standard()) {}

// Waits until every counted queueing call has left, because those calls still use the mutex and
// the members. With two callers waiting for room the latch starts at 2; both wake, see the stop
// and count down, while a third arriving now is refused before it is counted.
ReadBuffer::~ReadBuffer() {
    auto trace = create_trace("~ReadBuffer");
    morval::utils::concurrency::Latch* latch = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Refused first: no caller starts to wait, and those waiting leave at once.
        m_no_more_data = true;
        // Read under the same lock that sets the stop flag: a call is either in this number or
        // sees the flag, so the latch can neither miss one nor wait for one too many.
        const size_t waiting = m_num_queue_read_waiting_threads;
        trace.message([waiting] { return "creating latch for thread count: " + std::to_string(waiting); });
        m_queue_read_latch = std::make_unique<morval::utils::concurrency::Latch>(waiting);
        latch = m_queue_read_latch.get();
    }
    m_input_queue_event.notify_all();
    trace.message("notified m_input_queue_event");
    // Waited for without the mutex, since each leaving call needs it to count down; holding it
    // here would deadlock.
    latch->wait();
    trace.message("m_queue_read_latch zeroed");
    // The last caller counted the latch down with the lock held; wait until it has let go.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    trace.message("acquired queue mutex");
}

void ReadBuffer::set_block_size(size_t block_size) {
    write_trace("set_block_size", std::to_string(block_size));
    m_block_size = block_size;
}

void ReadBuffer::set_max_input_queue_size(size_t max_entries) {
    write_trace("set_max_input_queue_size", std::to_string(max_entries));
    m_max_input_queue_size = max_entries;
}

void ReadBuffer::set_max_read_failures(size_t max_failures) {
    write_trace("set_max_read_failures", std::to_string(max_failures));
    m_max_read_failures = max_failures;
}

void ReadBuffer::set_message_builders(ReadMessageBuilders builders) {
    m_message_builders = std::move(builders);
}

BufferQueueReadsResult ReadBuffer::queue_read(ReadHolder& read, size_t timeout_ms) {
    auto trace = create_hftrace("queue_read");
    return testable_queue_read(read, timeout_ms, nullptr);
}

// Queues one read, or returns with the read still in the caller's hands unless the result is
// success. The steps are: check, build the messages unlocked, wait for room, check the tag, and
// only then move the read. The flag lets an observer know when the call has reached its wait.
BufferQueueReadsResult ReadBuffer::testable_queue_read(ReadHolder& read, size_t timeout_ms,
                                                       morval::utils::concurrency::Flag* wait_guaranteed_flag) {
    auto trace = create_hftrace("testable_queue_read");
    // Covers the returns and exceptions that come before the wait, so that an observer of the flag
    // is not left hanging. It is declared before the lock and therefore runs after the lock has
    // been released.
    const auto signal_on_exit = gsl::finally([&] {
        if (wait_guaranteed_flag != nullptr) {
            trace.message("on exit signalling wait_guaranteed_flag");
            wait_guaranteed_flag->signal();
        }
    });
    // A short read needs no server, so it skips the wait for room and also the no-more-data check:
    // it is accepted even after set_no_more_data. Its tag must still be free.
    if (read_duration(read) <= MAX_SHORT_READ_SAMPLES) {
        put_read_on_output_queue(read);
        return BufferQueueReadsResult::success;
    }
    check_start_time(read);

    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_no_more_data) {
        trace.message("exiting before wait (m_no_more_data)");
        return BufferQueueReadsResult::not_accepting_reads;
    }
    const QueueingCall call(*this, lock, &trace);
    // Copied so that the messages can be built unlocked; comparing it again after the wait shows
    // whether a new connection has begun in between.
    const std::string client_id = m_connection_id;
    lock.unlock();

    // Built outside the lock; whatever this throws, the read has not been touched.
    auto messages = create_read_messages(read, client_id);
    if (any_unusable(messages)) {
        // Uses the locking variant because the lock is released at this point. It also stops the
        // buffer for all callers, not just for this read.
        set_error_state({ConnectionError::failed, SINGLE_READ_BUILD_FAILED});
        return BufferQueueReadsResult::not_accepting_reads;
    }

    lock.lock();
    trace.message("lock acquired");
    if (wait_guaranteed_flag != nullptr) {
        // Signalled with the lock held, which only the wait or the end of the call gives up.
        // Whoever takes the mutex after seeing the signal therefore finds this call waiting or
        // finished.
        wait_guaranteed_flag->signal();
        trace.message("signalled wait_guaranteed_flag");
    }
    switch (wait_for_room(lock, timeout_ms)) {
    case WaitOutcome::timed_out:
        trace.message("timeout");
        return BufferQueueReadsResult::queue_full;
    case WaitOutcome::stopped:
        trace.message("no more data");
        return BufferQueueReadsResult::not_accepting_reads;
    case WaitOutcome::room:
        break;
    }
    // Checked after the wait and not before it: the wait gives up the lock, and another caller may
    // have queued the same tag in the meantime. If it throws, the read is still untouched.
    check_tag_is_free(read.read_tag);
    if (client_id != m_connection_id) {
        // A new connection began meanwhile: the messages must carry its id.
        messages = create_read_messages(read, m_connection_id);
        if (any_unusable(messages)) {
            // The lock is held here, so set_error_state would block on its own mutex. The state is
            // stored directly and the waiting callers are notified once the lock is released.
            store_error_state({ConnectionError::failed, SINGLE_READ_BUILD_FAILED});
            lock.unlock();
            m_input_queue_event.notify_all();
            return BufferQueueReadsResult::not_accepting_reads;
        }
    }
    validate_and_trace_metadata(read, "Queuing read to be sent to the server.");
    hold_tag(read.read_tag);
    queue_read_impl(read, messages);
    return BufferQueueReadsResult::success;
}

BufferQueueReadsResult ReadBuffer::queue_reads(ReadList& reads, size_t timeout_ms) {
    return testable_queue_reads(reads, timeout_ms, nullptr);
}

// Queues a whole list or nothing: checks and message building work on the reads in place, and the
// list is emptied only on success. Unlike a single short read in queue_read, a list made up of
// short reads alone still goes through the no-more-data check and the wait for room.
BufferQueueReadsResult ReadBuffer::testable_queue_reads(ReadList& reads, size_t timeout_ms,
                                                        morval::utils::concurrency::Flag* wait_guaranteed_flag) {
    auto trace = create_hftrace("queue_reads");
    const auto signal_on_exit = gsl::finally([wait_guaranteed_flag] {
        if (wait_guaranteed_flag != nullptr) {
            wait_guaranteed_flag->signal();
        }
    });
    // Every check runs on the reads where they are: nothing leaves the list before the call
    // succeeds.
    const ReadEntryPlan plan = plan_read_entries(reads, m_block_size);
    check_reads_to_send(reads, reads_to_send(plan));

    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_no_more_data) {
        return BufferQueueReadsResult::not_accepting_reads;
    }
    const QueueingCall call(*this, lock, nullptr);
    const std::string client_id = m_connection_id;
    lock.unlock();

    auto messages = create_planned_messages(plan, client_id);
    if (messages.failure != nullptr) {
        set_error_state({ConnectionError::failed, messages.failure});
        return BufferQueueReadsResult::not_accepting_reads;
    }
    for (const auto& it : plan.short_reads) {
        validate_and_trace_metadata(*it, "Read placed directly on output queue without sending to server.");
    }

    lock.lock();
    if (wait_guaranteed_flag != nullptr) {
        wait_guaranteed_flag->signal();
    }
    // One free slot admits the whole list. With a limit of 5 and 4 entries queued, a plan of two
    // single reads and one batch brings the queue to 7 entries, and later calls wait until it is
    // below 5 again.
    switch (wait_for_room(lock, timeout_ms)) {
    case WaitOutcome::timed_out:
        return BufferQueueReadsResult::queue_full;
    case WaitOutcome::stopped:
        return BufferQueueReadsResult::not_accepting_reads;
    case WaitOutcome::room:
        break;
    }
    // All tags are checked before the first is held. Checking and holding in one loop would leave
    // the earlier tags held for good if a later one threw.
    for (const auto& read : reads) {
        check_tag_is_free(read.read_tag);
    }
    if (client_id != m_connection_id) {
        messages = create_planned_messages(plan, m_connection_id);
        if (messages.failure != nullptr) {
            store_error_state({ConnectionError::failed, messages.failure});
            lock.unlock();
            m_input_queue_event.notify_all();
            return BufferQueueReadsResult::not_accepting_reads;
        }
    }

    for (const auto& read : reads) {
        hold_tag(read.read_tag);
    }
    // From here on reads are moved out of their list nodes. The index ties each planned entry to
    // its messages, which create_planned_messages built in the same order.
    for (size_t i = 0; i < plan.single_reads.size(); ++i) {
        queue_read_impl(*plan.single_reads[i], messages.single_reads[i]);
    }
    for (size_t i = 0; i < plan.batches.size(); ++i) {
        std::vector<ReadHolder> batch;
        batch.reserve(plan.batches[i].size());
        for (const auto& it : plan.batches[i]) {
            batch.push_back(std::move(*it));
        }
        queue_reads_impl(batch, messages.batches[i]);
    }
    for (const auto& it : plan.short_reads) {
        push_out(*it);
        write_hftrace("put_read_on_output_queue", [this] { return queues_string(); });
    }
    // By now each read of the list has been moved from, as a single read, in a batch or as a short
    // read. The emptied nodes can therefore serve the output list, and clear drops those beyond
    // the spare limit.
    keep_spare_nodes(reads);
    reads.clear();
    return BufferQueueReadsResult::success;
}

// Refuses further queueing calls that reach the check and wakes those waiting, which return
// not_accepting_reads even if there is room. Entries already queued stay where they are.
void ReadBuffer::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_no_more_data = true;
    }
    m_input_queue_event.notify_all();
}

void ReadBuffer::set_error_state(const ErrorState& error_state) {
    auto trace = create_trace("set_error_state");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        store_error_state(error_state);
    }
    m_input_queue_event.notify_all();
}

ErrorState ReadBuffer::get_error_state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_state;
}

size_t ReadBuffer::num_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_num_queued_reads;
}

size_t ReadBuffer::num_samples_in_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_num_samples_in_queued_reads;
}

size_t ReadBuffer::num_submitted_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_submitted_reads.size();
}

size_t ReadBuffer::num_reads_out() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads_out.size();
}

// Looks at the queued and the submitted reads only; finished reads may still be waiting in the
// output list for get_reads_out.
bool ReadBuffer::all_reads_processed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_submitted_reads.empty() && m_queued_reads.empty();
}

size_t ReadBuffer::num_reads_returned_without_results() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_without_results.count;
}

std::string ReadBuffer::describe_reads_returned_without_results() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& record = m_without_results;
    if (record.count == 0) {
        return {};
    }
    // For three reads the result may be "3 reads came back without results (2 lost by the server,
    // 1 still held when the connection ended): tag 4, tag 5, tag 9".
    std::string text = std::to_string(record.count) + (record.count == 1 ? " read" : " reads") +
                       " came back without results (";
    // Indexed by the numeric value of NoResultsCause, so the texts must stay in the order of its
    // enumerators.
    const char* const causes[] = {"lost by the server", "given up after repeated server failures",
                                  "still held when the connection ended"};
    const char* separator = "";
    for (size_t cause = 0; cause < record.by_cause.size(); ++cause) {
        if (record.by_cause[cause] != 0) {
            text += separator + std::to_string(record.by_cause[cause]) + " " + causes[cause];
            separator = ", ";
        }
    }
    text += "): ";
    separator = "";
    for (const auto& name : record.names) {
        text += separator + name;
        separator = ", ";
    }
    // The names stop at ten while the count goes on: 12 reads give ten names followed by " and 2
    // more".
    if (record.count > record.names.size()) {
        text += " and " + std::to_string(record.count - record.names.size()) + " more";
    }
    return text;
}

// Appends to out, keeping what it already holds. Moving a read to the output list does not free
// its tag; collecting it here does, one hold for each read or sub-read.
void ReadBuffer::get_reads_out(ReadList& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reads_out.empty()) {
        return;
    }
    for (const auto& read : m_reads_out) {
        validate_and_trace_metadata(read, "Read being returned from seq_relay.");
        // Collected: the tag is free again once every part of its read has been.
        drop_hold(read.read_tag);
    }
    write_hftrace("get_reads_out", [this] { return COMPLETED + std::to_string(m_reads_out.size()); });
    out.splice(out.end(), m_reads_out);
}

// Undoes a get_reads_out: the reads go back to the front, ahead of any that finished since, and
// each takes a hold again. The holds come first because the splice leaves the list empty.
void ReadBuffer::put_back_completed_reads(ReadList& reads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Not collected yet: their tags stay in use.
    for (const auto& read : reads) {
        hold_tag(read.read_tag);
    }
    m_reads_out.splice(m_reads_out.begin(), reads);
}

bool ReadBuffer::tag_in_use(uint64_t read_tag) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tag_holds.count(read_tag) != 0;
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto as_unsigned = [](size_t value) { return static_cast<unsigned long>(value); };
    logger.log("m_queued_reads (awaiting pushing to server)", as_unsigned(m_num_queued_reads));
    logger.log("m_num_samples_in_queued_reads", as_unsigned(m_num_samples_in_queued_reads));
    logger.log("m_message_queue_in (awaiting sending to server)", as_unsigned(m_message_queue_in.size()));
    logger.log("m_submitted_reads (pushed to server not yet pulled)", as_unsigned(m_submitted_reads.size()));
    logger.log("m_reads_out (output queue of reads from server)", as_unsigned(m_reads_out.size()));
    logger.log("m_max_input_queue_size", as_unsigned(m_max_input_queue_size));
    logger.log("m_block_size ", as_unsigned(m_block_size));
    logger.log("m_connection_id ", m_connection_id);
}

// The reference is used after the lock is released. Appending entries does not disturb it, but it
// ends when reads_submitted removes the front entry or when a new connection or return_held_reads
// empties the queue.
std::vector<Message>& ReadBuffer::next_read_messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SR_CONTRACT_CHECK(!m_message_queue_in.empty(), "next_read_messages requires a queued entry");
    return m_message_queue_in.front();
}

// Moves the reads of the front entry, the one next_read_messages hands out, to the submitted map.
// Samples, read count and both queues are updated under one lock, so other threads never see an
// entry half moved. The freed slot then wakes the waiting callers.
void ReadBuffer::reads_submitted() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SR_CONTRACT_CHECK(!m_queued_reads.empty(), "reads_submitted requires a queued entry");
        auto& entry = m_queued_reads.front();
        m_num_samples_in_queued_reads -= entry.samples;
        for (size_t index = 0; index < entry.reads.size(); ++index) {
            auto& read = entry.reads[index];
            const uint64_t tag = read.read_tag;
            const uint64_t samples = entry.read_samples[index];
            bool inserted = false;
            if (m_spare_submitted_nodes.empty()) {
                inserted = m_submitted_reads.try_emplace(tag, HeldRead{std::move(read), samples}).second;
            } else {
                // Reuses a map node left by a retrieved read instead of allocating one. Key and
                // value are overwritten before the insert; a successful insert takes the node and
                // leaves an empty handle for pop_back to remove.
                auto& node = m_spare_submitted_nodes.back();
                node.key() = tag;
                node.mapped().read = std::move(read);
                node.mapped().samples = samples;
                const auto placed = m_submitted_reads.insert(std::move(node));
                inserted = placed.inserted;
                m_spare_submitted_nodes.pop_back();
            }
            SR_CONTRACT_CHECK(inserted, "A read tag is held twice by the read buffer");
            --m_num_queued_reads;
        }
        // Both queues lose their front together; entry i of one always belongs to entry i of the
        // other.
        m_queued_reads.pop_front();
        m_message_queue_in.pop_front();
        write_hftrace("reads_submitted", [this] { return queues_string(); });
    }
    m_input_queue_event.notify_all();
}

// Returns null for a tag that is not submitted. The pointer is used without the lock, so it must
// be dropped before the read is retrieved, cleared or requeued.
ReadHolder* ReadBuffer::get_submitted_read_holder(uint64_t read_tag, uint64_t* samples) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_submitted_reads.find(read_tag);
    if (it == m_submitted_reads.end()) {
        return nullptr;
    }
    if (samples != nullptr) {
        *samples = it->second.samples;
    }
    return &it->second.read;
}

ReadHolder* ReadBuffer::add_temp_sub_read(ReadHolder& sub_read) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::pair<uint64_t, uint64_t> key(sub_read.read_tag, sub_read.sub_tag);
    // try_emplace leaves its argument alone when the key exists: a second sub-read with the same
    // tags is not stored, no hold is added, and the caller gets the one already held.
    const auto [stored, added] = m_temp_sub_reads.try_emplace(key, std::move(sub_read));
    if (added) {
        // A part of its read: the tag stays in use until the part has been collected too.
        hold_tag(key.first);
    }
    return &stored->second;
}

void ReadBuffer::read_retrieved(uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    read_retrieved_impl(read_tag);
}

void ReadBuffer::sub_read_retrieved(uint64_t read_tag, uint64_t sub_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sub_read_retrieved_impl(read_tag, sub_tag);
}

size_t ReadBuffer::num_sub_reads(uint64_t read_tag) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    // The keys are ordered by read tag and then sub tag. With (4,2), (5,1), (5,3) and (6,1), a
    // search for tag 5 starts at (5,1), stops at (6,1) and counts 2; the parked parts are added
    // below.
    for (auto it = m_temp_sub_reads.lower_bound({read_tag, 0});
         it != m_temp_sub_reads.end() && it->first.first == read_tag; ++it) {
        ++count;
    }
    const auto parked = m_parked_sub_reads.find(read_tag);
    return count + (parked != m_parked_sub_reads.end() ? parked->second.size() : 0);
}

bool ReadBuffer::holds_sub_read(uint64_t read_tag, uint64_t sub_tag) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_temp_sub_reads.contains({read_tag, sub_tag})) {
        return true;
    }
    const auto parked = m_parked_sub_reads.find(read_tag);
    return parked != m_parked_sub_reads.end() && parked->second.contains(sub_tag);
}

// A sub tag of 0 marks the read itself, any other value a part of it. The list is handled in
// order, so an unknown tag throws after the reads before it have already moved to the output list.
void ReadBuffer::reads_retrieved(const std::vector<ReadHolder*>& reads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto* read : reads) {
        const uint64_t read_tag = read->read_tag;
        const uint64_t sub_tag = read->sub_tag;
        if (sub_tag != 0) {
            sub_read_retrieved_impl(read_tag, sub_tag);
        } else {
            read_retrieved_impl(read_tag);
        }
    }
}

// Hands back only what was submitted; queued entries remain to be sent. The reads keep their holds
// until they are collected, whereas sub-reads are dropped along with theirs.
void ReadBuffer::clear_submitted_reads() {
    auto trace = create_trace("clear_submitted_reads");
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [tag, held] : m_submitted_reads) {
        forget_failure_count(tag);
        move_to_output_queue(held.read, NoResultsCause::lost_by_server);
    }
    m_submitted_reads.clear();
    clear_sub_reads();
}

// Readies the buffer for a new connection by rebuilding the messages of every read it keeps, since
// they carry the connection id. Submitted reads are requeued before the waiting ones so that they
// keep their place ahead of them.
void ReadBuffer::set_connection_id(std::string id) {
    common::diagnostics::tracing::Trace trace(get_trace_context(), "set_connection_id", true);
    trace.message(id);
    bool failed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Must be set before requeue_reads, which builds the messages with this member. A queueing
        // call that is still building or waiting compares its copy with it and rebuilds.
        m_connection_id = std::move(id);
        auto input_reads = fetch_and_empty_input_queue();
        bool within_limit = true;
        auto submitted_reads = fetch_and_empty_submitted_reads(within_limit);
        // Sub-reads belong to submitted reads: they are made again, or not at all.
        clear_sub_reads();
        trace.message([&] {
            return "requeuing reads, total: " +
                   std::to_string(input_reads.size() + (within_limit ? submitted_reads.size() : 0));
        });
        failed = false;
        // One read over the limit gives up all the submitted reads, not just that one. Reads still
        // in the input queue are requeued in either case.
        if (!within_limit) {
            trace.message([&] {
                return "Skipping requeuing reads due to repeated server failures, total: " +
                       std::to_string(submitted_reads.size());
            });
            for (auto& read : submitted_reads) {
                forget_failure_count(read.read_tag);
                move_to_output_queue(read, NoResultsCause::repeated_server_failures);
            }
        } else {
            trace.message([&] {
                return "resending " + std::to_string(submitted_reads.size()) + " reads previously sent";
            });
            failed = requeue_reads(submitted_reads);
        }
        // requeue_reads stands on the left so that it runs even after a failure. With the operands
        // swapped, the short circuit would skip it and lose the input reads, which have already
        // left their queue.
        failed = requeue_reads(input_reads) || failed;
        write_hftrace("set_connection_id", [this] { return queues_string(); });
    }
    if (failed) {
        m_input_queue_event.notify_all();
    }
}

// Empties the buffer towards the output list, submitted reads first and then those still waiting,
// so that callers get back everything they passed. Sub-reads are discarded.
void ReadBuffer::return_held_reads() {
    auto trace = create_trace("return_held_reads");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [tag, held] : m_submitted_reads) {
            forget_failure_count(tag);
            move_to_output_queue(held.read, NoResultsCause::connection_ended);
        }
        m_submitted_reads.clear();
        for (auto& read : fetch_and_empty_input_queue()) {
            forget_failure_count(read.read_tag);
            move_to_output_queue(read, NoResultsCause::connection_ended);
        }
        clear_sub_reads();
    }
    m_input_queue_event.notify_all();
}

std::vector<Message> ReadBuffer::create_read_messages(const ReadHolder& read, const std::string& client_id) const {
    return m_message_builders.raw_blocks(read, m_block_size, client_id);
}

Message ReadBuffer::create_reads_message(const std::vector<const ReadHolder*>& reads,
                                         const std::string& client_id) const {
    return m_message_builders.batch(reads, client_id);
}

// Builds the messages in plan order and gives up at the first unusable one. It changes no member,
// so it can run without the lock and be repeated under it when the connection id has changed.
// Exceptions of the builders pass through.
ReadBuffer::PlannedMessages ReadBuffer::create_planned_messages(const ReadEntryPlan& plan,
                                                                const std::string& client_id) const {
    PlannedMessages messages;
    messages.single_reads.reserve(plan.single_reads.size());
    for (const auto& it : plan.single_reads) {
        messages.single_reads.push_back(create_read_messages(*it, client_id));
        if (any_unusable(messages.single_reads.back())) {
            messages.failure = LISTED_READ_BUILD_FAILED;
            return messages;
        }
    }
    messages.batches.reserve(plan.batches.size());
    for (const auto& batch : plan.batches) {
        std::vector<const ReadHolder*> reads;
        reads.reserve(batch.size());
        for (const auto& it : batch) {
            reads.push_back(&*it);
        }
        messages.batches.push_back(create_reads_message(reads, client_id));
        if (messages.batches.back().get_type() == ipc_tools::UNSET) {
            messages.failure = BATCH_BUILD_FAILED;
            return messages;
        }
    }
    return messages;
}

// Called with the lock held and returns with it held, though the wait releases it in between;
// anything the caller checked earlier may have changed. A time-out of 0 does not wait for room to
// appear.
ReadBuffer::WaitOutcome ReadBuffer::wait_for_room(std::unique_lock<std::mutex>& lock, size_t timeout_ms) {
    // Even the largest time-out becomes about 3.15e18 nanoseconds, below the 9.22e18 that a signed
    // 64-bit count can hold.
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, MAX_WAIT_MS));
    // Counts entries, not reads: a batch of 20 reads takes one slot. A limit of 0 leaves no room
    // at all, so each wait ends as timed out or stopped.
    const auto has_room = [this] { return m_queued_reads.size() < m_max_input_queue_size; };
    while (!has_room()) {
        if (m_no_more_data) {
            return WaitOutcome::stopped;
        }
        if (m_input_queue_event.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The lock has to be regained after the deadline, and an entry may have been submitted
            // in that time, so room is looked for once more before giving up.
            if (has_room()) {
                break;
            }
            return m_no_more_data ? WaitOutcome::stopped : WaitOutcome::timed_out;
        }
    }
    // A stop wins over free room, also when there was room from the start.
    return m_no_more_data ? WaitOutcome::stopped : WaitOutcome::room;
}

void ReadBuffer::check_tag_is_free(uint64_t read_tag) const {
    if (m_tag_holds.count(read_tag) != 0) {
        throw std::invalid_argument("Read tag " + std::to_string(read_tag) +
                                    " is in use: a read passed with it has not been collected yet.");
    }
}

// Counts the parts held under a tag. A read queued under tag 7 that gains two sub-reads stands at
// 3, and collecting all three brings it to 0 and frees the tag.
void ReadBuffer::hold_tag(uint64_t read_tag) {
    ++m_tag_holds[read_tag];
}

// Erasing at zero matters because the tag checks ask only whether an entry exists. A tag without
// holds is ignored.
void ReadBuffer::drop_hold(uint64_t read_tag) {
    const auto it = m_tag_holds.find(read_tag);
    if (it != m_tag_holds.end() && --it->second == 0) {
        m_tag_holds.erase(it);
    }
}

// Needs the lock held. A later error replaces an earlier one, and the caller must notify the
// waiting threads once it has released the lock.
void ReadBuffer::store_error_state(const ErrorState& error_state) {
    m_no_more_data = true;
    m_error_state = error_state;
}

// Takes over the read and its messages as one entry. The duration is read first, because the read
// is moved from afterwards.
void ReadBuffer::queue_read_impl(ReadHolder& read, std::vector<Message>& messages) {
    const uint64_t samples = read_duration(read);
    m_message_queue_in.push_back(std::move(messages));
    m_queued_reads.emplace_back();
    m_queued_reads.back().reads.push_back(std::move(read));
    m_queued_reads.back().read_samples.push_back(samples);
    m_queued_reads.back().samples = samples;
    m_num_samples_in_queued_reads += samples;
    ++m_num_queued_reads;
    write_hftrace("queue_read_impl", [this] { return queues_string(); });
}

// Makes one entry with one message for the whole batch. Reads of 4000 and 6000 samples are stored
// as such and summed to 10000, the amount reads_submitted later takes off the total in one step;
// the read count rises by 2.
void ReadBuffer::queue_reads_impl(std::vector<ReadHolder>& batch, Message& message) {
    m_message_queue_in.emplace_back();
    m_message_queue_in.back().push_back(std::move(message));
    m_queued_reads.emplace_back();
    auto& entry = m_queued_reads.back();
    entry.reads.reserve(batch.size());
    entry.read_samples.reserve(batch.size());
    m_num_queued_reads += batch.size();
    for (auto& read : batch) {
        entry.read_samples.push_back(read_duration(read));
        entry.samples += entry.read_samples.back();
        entry.reads.push_back(std::move(read));
    }
    m_num_samples_in_queued_reads += entry.samples;
    write_hftrace("queue_reads_impl", [this] { return queues_string(); });
}

void ReadBuffer::read_retrieved_impl(uint64_t read_tag) {
    const auto it = m_submitted_reads.find(read_tag);
    if (it == m_submitted_reads.end()) {
        throw std::out_of_range("Read tag " + std::to_string(read_tag) + " is not submitted.");
    }
    push_out(it->second.read);
    // Looks at the back of the output list because the held read has just been moved there by
    // push_out.
    validate_and_trace_metadata(m_reads_out.back(), "Read returned from server, placing on output queue.");
    // The node comes out with its moved-from read and is kept for reads_submitted, up to the
    // limit; beyond that it is freed.
    auto node = m_submitted_reads.extract(it);
    if (m_spare_submitted_nodes.size() < MAX_SPARE_NODES) {
        m_spare_submitted_nodes.push_back(std::move(node));
    }
    // A result clears the record: only failures of a read that is still unanswered add up towards
    // the limit.
    forget_failure_count(read_tag);
    const auto parked = m_parked_sub_reads.find(read_tag);
    if (parked != m_parked_sub_reads.end()) {
        for (auto& [sub_tag, sub_read] : parked->second) {
            push_out(sub_read);
        }
        m_parked_sub_reads.erase(parked);
    }
    write_hftrace("read_retrieved_impl", [this] { return queues_string(); });
}

void ReadBuffer::sub_read_retrieved_impl(uint64_t read_tag, uint64_t sub_tag) {
    const auto it = m_temp_sub_reads.find({read_tag, sub_tag});
    if (it == m_temp_sub_reads.end()) {
        throw std::out_of_range("Sub-read " + std::to_string(sub_tag) + " of read tag " + std::to_string(read_tag) +
                                " is not held.");
    }
    validate_and_trace_metadata(it->second, "Sub read, with sub_tag: " + std::to_string(sub_tag) +
                                                    ", returned from server, placing on output queue.");
    // While the read itself is still submitted, its part is parked, so that callers receive the
    // read before its parts.
    if (m_submitted_reads.count(read_tag) != 0) {
        // insert_or_assign answers false when it overwrote a parked part. If part 1 of tag 7
        // arrives twice, two holds were taken but one part remains, so one hold is given back.
        if (!m_parked_sub_reads[read_tag].insert_or_assign(sub_tag, std::move(it->second)).second) {
            // The part it replaces is gone.
            drop_hold(read_tag);
        }
    } else {
        // Its read has gone out already: parked, it would wait for good or join a later read
        // under the same tag.
        push_out(it->second);
    }
    m_temp_sub_reads.erase(it);
}

// Returns the reads in queue order and resets both counters. Batches are flattened here, so
// requeued reads travel as single entries. The tag holds stay, since the reads are still in the
// buffer's care.
std::deque<ReadHolder> ReadBuffer::fetch_and_empty_input_queue() {
    std::deque<ReadHolder> reads;
    for (auto& entry : m_queued_reads) {
        for (auto& read : entry.reads) {
            reads.push_back(std::move(read));
        }
    }
    m_queued_reads.clear();
    m_message_queue_in.clear();
    m_num_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;
    return reads;
}

// Raises the failure count of each submitted read and takes them all out. within_limit is only
// ever set to false here, so the caller must start it as true.
std::deque<ReadHolder> ReadBuffer::fetch_and_empty_submitted_reads(bool& within_limit) {
    auto trace = create_trace("fetch_and_empty_submitted_reads");
    trace.message([this] { return "num submitted reads: " + std::to_string(m_submitted_reads.size()); });
    std::deque<ReadHolder> reads;
    for (auto& [tag, held] : m_submitted_reads) {
        const uint32_t failures = ++m_read_failure_counts[tag];
        // With a limit of 2 a read is sent again after the first and the second failure and given
        // up at the third. The loop goes on past such a read, so that the others are returned too.
        if (failures > m_max_read_failures) {
            write_hftrace("fetch_and_empty_submitted_reads",
                          [tag = tag] { return "Max resubmission count exceeded for read tag " + std::to_string(tag); });
            within_limit = false;
        }
        reads.push_back(std::move(held.read));
    }
    m_submitted_reads.clear();
    if (!within_limit) {
        m_read_failure_counts.clear();
    }
    return reads;
}

// Queues every read it is given, even those whose messages cannot be built, and does not wait for
// room, so the queue may exceed its limit. The caller holds the lock and notifies if the result is
// true.
bool ReadBuffer::requeue_reads(std::deque<ReadHolder>& reads) {
    bool failed = false;
    for (auto& read : reads) {
        validate_and_trace_metadata(read, "Requeued read following successful (re)connection.");
        std::vector<Message> messages;
        // An exception must not leave this loop: the reads have already been taken out of the
        // queues, and those not yet requeued would be lost with the local list. It is treated like
        // an unusable message.
        try {
            messages = create_read_messages(read, m_connection_id);
        } catch (const std::exception&) {
            messages.clear();
        }
        if (any_unusable(messages)) {
            // The read stays queued so that it can be handed back; the error ends the connection
            // before its entry is pushed.
            store_error_state({ConnectionError::failed, REQUEUED_READ_BUILD_FAILED});
            failed = true;
            if (messages.empty()) {
                messages.emplace_back();
            }
        }
        queue_read_impl(read, messages);
    }
    return failed;
}

void ReadBuffer::forget_failure_count(uint64_t read_tag) {
    m_read_failure_counts.erase(read_tag);
}

// The one way out for reads without results. The trace and the name come before push_out, which
// moves the read away.
void ReadBuffer::move_to_output_queue(ReadHolder& read, NoResultsCause cause) {
    validate_and_trace_metadata(read, context_of(cause));
    auto& record = m_without_results;
    ++record.count;
    ++record.by_cause[static_cast<size_t>(cause)];
    if (record.names.size() < MAX_NAMED_READS_WITHOUT_RESULTS) {
        record.names.push_back(name_of(read));
    }
    push_out(read);
}

// Gives back one hold for each part, whether still temporary or parked. The hold of the read
// itself is not touched.
void ReadBuffer::clear_sub_reads() {
    for (const auto& [key, sub_read] : m_temp_sub_reads) {
        drop_hold(key.first);
    }
    m_temp_sub_reads.clear();
    for (const auto& [read_tag, sub_reads] : m_parked_sub_reads) {
        for (size_t count = sub_reads.size(); count > 0; --count) {
            drop_hold(read_tag);
        }
    }
    m_parked_sub_reads.clear();
}

std::string ReadBuffer::queues_string() const {
    return "queue(in) " + std::to_string(m_num_queued_reads) + " samples " +
           std::to_string(m_num_samples_in_queued_reads) + ", sent " + std::to_string(m_submitted_reads.size()) +
           ", queue(out) " + std::to_string(m_reads_out.size());
}

// Adds the read without looking at the stop flag or the room in the input queue. The tag is
// checked and held under one lock, so two callers cannot both claim it.
void ReadBuffer::put_read_on_output_queue(ReadHolder& read) {
    validate_and_trace_metadata(read, "Read placed directly on output queue without sending to server.");
    std::lock_guard<std::mutex> lock(m_mutex);
    check_tag_is_free(read.read_tag);
    hold_tag(read.read_tag);
    push_out(read);
    write_hftrace("put_read_on_output_queue", [this] { return queues_string(); });
}

// Appends the read and leaves the caller's object moved from. Whether a spare node is used or a
// new one made, the read ends up at the back, on which read_retrieved_impl relies.
void ReadBuffer::push_out(ReadHolder& read) {
    if (m_spare_out_nodes.empty()) {
        m_reads_out.push_back(std::move(read));
        return;
    }
    m_spare_out_nodes.front() = std::move(read);
    m_reads_out.splice(m_reads_out.end(), m_spare_out_nodes, m_spare_out_nodes.begin());
}

// Needs a list whose reads have all been moved from, since push_out later overwrites what the
// nodes hold. Nodes that do not fit stay with the caller.
void ReadBuffer::keep_spare_nodes(ReadList& emptied) {
    // With 1000 spares there is room for 24, so a list of 30 gives up its first 24 nodes. The min
    // keeps the unsigned subtraction from wrapping.
    const size_t room = MAX_SPARE_NODES - std::min(MAX_SPARE_NODES, m_spare_out_nodes.size());
    auto last = emptied.begin();
    for (size_t count = 0; count < room && last != emptied.end(); ++count) {
        ++last;
    }
    m_spare_out_nodes.splice(m_spare_out_nodes.end(), emptied, emptied.begin(), last);
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read, const std::string& context) {
    using common::diagnostics::tracing::TraceDomain;
    static const auto trace_context = TraceDomain<MetadataValidationTrace>::get_hftrace_context();
    // Checked first, so that the metadata lookups cost nothing while this trace is off.
    if (!trace_context->is_active()) {
        return;
    }
    static const char* const BARCODE_KEYS[] = {
            "barcode_arrangement", "barcode_kit",        "barcode_variant",           "barcode_score",
            "barcode_front_score", "barcode_front_begin_index", "barcode_rear_score", "barcode_rear_end_index",
    };
    static std::atomic<int> message_count{0};
    const auto& metadata = read.metadata;
    const bool present = metadata.exists("barcode_arrangement");
    // The barcode keys are expected to be all present or all absent, with barcode_arrangement as
    // the reference. Only the first key that disagrees is reported: with the arrangement and kit
    // present but the variant missing, that is barcode_variant. The read is neither changed nor
    // refused.
    const auto differing = std::find_if(std::begin(BARCODE_KEYS), std::end(BARCODE_KEYS),
                                        [&](const char* key) { return metadata.exists(key) != present; });
    if (differing == std::end(BARCODE_KEYS)) {
        return;
    }
    // The counter is shared by all buffers and threads, and the atomic increment gives each
    // message its own number.
    const int count = ++message_count;
    const std::string key = *differing;
    std::string text = context;
    text += present ? " Missing metadata key, barcode_arrangement is present but " + key + " is missing."
                    : " Unexpected metadata key, barcode_arrangement is missing but " + key + " is present.";
    std::string* read_id = nullptr;
    text += " Read ID: ";
    text += metadata.extract("read_id", read_id) && read_id != nullptr ? *read_id : std::string("unknown");
    text += ", Read tag: " + std::to_string(read.read_tag) + ", failed validation count: " + std::to_string(count);
    trace_context->write_message("validate_and_trace_metadata", text);
}

}  // namespace seq_relay
