#pragma once
// ReadBuffer: the reads of one engine client between its callers and the server. Caller threads
// queue reads (turned into protocol messages at once) with back-pressure and take finished reads
// out; the client's worker thread alone hands queued entries to the server, tracks the submitted
// reads and their sub-reads, and requeues or gives up what a connection left behind. All state
// sits behind one mutex. The buffer owns every read it holds, from the moment a queueing call
// succeeds until a caller takes the read out; a refused read always stays with its caller. A read
// tag names one read from the moment the read is accepted until the read and every part the
// server split off it have been taken out: until then the tag cannot be queued again.

#include "common/latch.h"
#include "common/state_logger.h"
#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"
#include "seq_relay/connection_error.h"
#include "seq_relay/read_entry_plan.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace seq_relay {

enum class BufferQueueReadsResult : uint32_t {
    success = 0,
    queue_full = 1,
    not_accepting_reads = 2,
};

// How the buffer turns reads into messages; tests swap in builders that fail.
struct ReadMessageBuilders {
    std::function<std::vector<ipc_tools::Message>(const interfaces::ReadHolder& read, size_t block_size,
                                                  const std::string& client_uid)>
            raw_blocks;
    std::function<ipc_tools::Message(const std::vector<const interfaces::ReadHolder*>& reads,
                                     const std::string& client_uid)>
            batch;

    // The protocol's own raw-block and batch messages.
    static ReadMessageBuilders standard();
};

class ReadBuffer : private common::diagnostics::tracing::TraceDomain<ReadBuffer>,
                   public common::diagnostics::state::StateProvider {
public:
    // Names the trace domain of the metadata checks.
    struct MetadataValidationTrace {};

    ReadBuffer();
    // Refuses new reads, lets every caller still inside a queueing call leave, then destroys what
    // is held.
    ~ReadBuffer() override;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Settings: called by the owner before the buffer is shared; read without the lock after.
    void set_block_size(size_t block_size);
    void set_max_input_queue_size(size_t max_entries);
    void set_max_read_failures(size_t max_failures);
    void set_message_builders(ReadMessageBuilders builders);
    [[nodiscard]] size_t block_size() const { return m_block_size; }

    // --- Caller threads ---

    // Queues one read as raw blocks, waiting up to timeout_ms for room. A read of at most 99
    // samples goes straight to the output queue with success, also once the buffer is stopped.
    // On success the read has been moved out; on any other result, and on any exception, it is
    // untouched. Throws before taking the read: std::out_of_range "Key '<key>' not found." for a
    // key the messages need that is missing or mistyped ("start_time" must be uint64 when
    // present), std::out_of_range for a tag or "duration" beyond 32 bits, std::invalid_argument
    // for a read tag still in use (short reads included) or a block size the messages cannot use.
    [[nodiscard]] BufferQueueReadsResult queue_read(interfaces::ReadHolder& read, size_t timeout_ms);
    // queue_read that signals the flag once the call holds the lock before waiting, and again on
    // leaving. The flag belongs to the caller and may be null.
    [[nodiscard]] BufferQueueReadsResult testable_queue_read(interfaces::ReadHolder& read, size_t timeout_ms,
                                                             morval::utils::concurrency::Flag* wait_guaranteed_flag);
    // Queues a list all or nothing: on success the list is empty; on any other result, and on any
    // exception, it holds the same reads in the same order, untouched. Throws as queue_read does,
    // and std::invalid_argument for a read tag that two reads of the list share.
    [[nodiscard]] BufferQueueReadsResult queue_reads(interfaces::ReadList& reads, size_t timeout_ms);
    // queue_reads with the flag of testable_queue_read.
    [[nodiscard]] BufferQueueReadsResult testable_queue_reads(interfaces::ReadList& reads, size_t timeout_ms,
                                                              morval::utils::concurrency::Flag* wait_guaranteed_flag);

    // Both stop the buffer taking reads for good and wake waiting callers.
    void set_no_more_data();
    void set_error_state(const ErrorState& error_state);
    [[nodiscard]] ErrorState get_error_state() const;

    [[nodiscard]] size_t num_queued_reads() const;
    [[nodiscard]] size_t num_samples_in_queued_reads() const;
    [[nodiscard]] size_t num_submitted_reads() const;
    [[nodiscard]] size_t num_reads_out() const;
    // Nothing queued and nothing submitted; the output queue does not count.
    [[nodiscard]] bool all_reads_processed() const;
    // Reads handed back without results so far: lost by the server, given up after repeated
    // server failures, or still held when their connection ended.
    [[nodiscard]] size_t num_reads_returned_without_results() const;
    // Those reads as text: how many, for which causes, and the first few by tag and read id
    // ("3 reads came back without results (3 lost by the server): tag 1 (read_1), ..."); empty
    // when there are none.
    [[nodiscard]] std::string describe_reads_returned_without_results() const;

    // Appends every finished read, oldest first, to out (what out held stays in front). Their tags
    // are free again, but for a read with a part still on its way.
    void get_reads_out(interfaces::ReadList& out);
    // Puts reads nobody has collected yet (from an earlier buffer) in front of the output queue,
    // leaving `reads` empty. Their tags are in use until they are collected.
    void put_back_completed_reads(interfaces::ReadList& reads);
    // Whether queueing a read under the tag would be refused as in use: the buffer holds a read or
    // a part under it, on the output queue included.
    [[nodiscard]] bool tag_in_use(uint64_t read_tag) const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    // --- Worker thread only ---

    // The messages of the front entry: the raw blocks of one read, or one batch message. The
    // queue must not be empty. The reference stays valid until reads_submitted or
    // set_connection_id.
    [[nodiscard]] std::vector<ipc_tools::Message>& next_read_messages();
    // The front entry was accepted: its reads become submitted and waiting callers wake.
    void reads_submitted();
    // The submitted read with this tag, or null. Valid until it leaves the submitted reads. When
    // found and `samples` is given, the read's samples ("duration") as it was queued.
    [[nodiscard]] interfaces::ReadHolder* get_submitted_read_holder(uint64_t read_tag, uint64_t* samples = nullptr);
    // Stores the sub-read under (read tag, sub tag) and returns the stored one; an already stored
    // pair wins and the passed read is left as it was.
    [[nodiscard]] interfaces::ReadHolder* add_temp_sub_read(interfaces::ReadHolder& sub_read);
    // The read is finished: it goes to the output queue followed by its parked sub-reads.
    // std::out_of_range, changing nothing, when the tag is not submitted.
    void read_retrieved(uint64_t read_tag);
    // The sub-read is finished: it waits for its read, or follows it at once when the read has
    // already gone out. std::out_of_range, changing nothing, when the pair is not stored.
    void sub_read_retrieved(uint64_t read_tag, uint64_t sub_tag);
    // Sub-reads of the read held, waiting for it or being rebuilt.
    [[nodiscard]] size_t num_sub_reads(uint64_t read_tag) const;
    [[nodiscard]] bool holds_sub_read(uint64_t read_tag, uint64_t sub_tag) const;
    // Each holder (a submitted read or a stored sub-read), in order, under one lock.
    void reads_retrieved(const std::vector<interfaces::ReadHolder*>& reads);
    // The server lost the submitted reads: they go to the output queue without results.
    void clear_submitted_reads();
    // A new connection: every read held is queued again as a single read with messages for the
    // new id, submitted ones first (ascending tag); when a submitted read has been found
    // submitted at more than the failure limit, the submitted reads go to the output queue
    // without results instead.
    void set_connection_id(std::string id);
    // Every read still queued or submitted goes to the output queue without results, submitted
    // ones first (ascending tag), then in queue order. For the worker when its connection ends
    // for good, or for anyone once the worker has stopped.
    void return_held_reads();

    // Why a read went to the output queue without results.
    enum class NoResultsCause : size_t { lost_by_server, repeated_server_failures, connection_ended };

private:
    enum class WaitOutcome { room, timed_out, stopped };
    class QueueingCall;
    struct PlannedMessages;

    [[nodiscard]] std::vector<ipc_tools::Message> create_read_messages(const interfaces::ReadHolder& read,
                                                                       const std::string& client_id) const;
    [[nodiscard]] PlannedMessages create_planned_messages(const ReadEntryPlan& plan,
                                                          const std::string& client_id) const;
    [[nodiscard]] ipc_tools::Message create_reads_message(const std::vector<const interfaces::ReadHolder*>& reads,
                                                          const std::string& client_id) const;

    // The rest expect the lock to be held.
    [[nodiscard]] WaitOutcome wait_for_room(std::unique_lock<std::mutex>& lock, size_t timeout_ms);
    void check_tag_is_free(uint64_t read_tag) const;
    // One more, or one fewer, read record under the tag: queued, submitted, a part being rebuilt
    // or waiting for its read, or on the output queue.
    void hold_tag(uint64_t read_tag);
    void drop_hold(uint64_t read_tag);
    void store_error_state(const ErrorState& error_state);
    void queue_read_impl(interfaces::ReadHolder& read, std::vector<ipc_tools::Message>& messages);
    void queue_reads_impl(std::vector<interfaces::ReadHolder>& batch, ipc_tools::Message& message);
    void read_retrieved_impl(uint64_t read_tag);
    void sub_read_retrieved_impl(uint64_t read_tag, uint64_t sub_tag);
    [[nodiscard]] std::deque<interfaces::ReadHolder> fetch_and_empty_input_queue();
    [[nodiscard]] std::deque<interfaces::ReadHolder> fetch_and_empty_submitted_reads(bool& within_limit);
    // True when a read's messages could not be built; the error state then says so.
    [[nodiscard]] bool requeue_reads(std::deque<interfaces::ReadHolder>& reads);
    // A read is no longer on its way to the server: its failure count goes.
    void forget_failure_count(uint64_t read_tag);
    // Hands the read back without results, and keeps count of it.
    void move_to_output_queue(interfaces::ReadHolder& read, NoResultsCause cause);
    // Drops the parts being rebuilt and those waiting for their read.
    void clear_sub_reads();
    [[nodiscard]] std::string queues_string() const;

    void put_read_on_output_queue(interfaces::ReadHolder& read);
    // Moves the read to the end of the output queue, in a spare node when there is one.
    void push_out(interfaces::ReadHolder& read);
    // Keeps up to the bound of the list's nodes, whose reads have been moved out, for push_out.
    void keep_spare_nodes(interfaces::ReadList& emptied);
    static void validate_and_trace_metadata(const interfaces::ReadHolder& read, const std::string& context);

    mutable std::mutex m_mutex;
    std::condition_variable m_input_queue_event;
    // A read with its samples, counted once while the caller still has it at hand.
    struct HeldRead {
        interfaces::ReadHolder read;
        uint64_t samples = 0;
    };
    // One queued entry: its reads, each with its samples, and the samples they carry together.
    struct QueuedEntry {
        std::vector<interfaces::ReadHolder> reads;
        std::vector<uint64_t> read_samples;
        uint64_t samples = 0;
    };
    std::deque<QueuedEntry> m_queued_reads;
    using SubmittedReads = std::map<uint64_t, HeldRead>;
    SubmittedReads m_submitted_reads;
    // Nodes of reads that have left the submitted reads, and of the callers' lists, kept for the
    // next reads so that reads on their way cost no allocation; a bounded number of each.
    std::vector<SubmittedReads::node_type> m_spare_submitted_nodes;
    interfaces::ReadList m_spare_out_nodes;
    std::map<uint64_t, uint32_t> m_read_failure_counts;
    std::map<std::pair<uint64_t, uint64_t>, interfaces::ReadHolder> m_temp_sub_reads;
    std::list<std::vector<ipc_tools::Message>> m_message_queue_in;
    interfaces::ReadList m_reads_out;
    size_t m_num_queued_reads = 0;
    size_t m_num_samples_in_queued_reads = 0;
    size_t m_max_input_queue_size = 0;
    size_t m_block_size = 256000;
    size_t m_max_read_failures = 10;
    std::string m_connection_id;
    bool m_no_more_data = false;
    ErrorState m_error_state;
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, interfaces::ReadHolder>> m_parked_sub_reads;
    size_t m_num_queue_read_waiting_threads = 0;
    std::unique_ptr<morval::utils::concurrency::Latch> m_queue_read_latch;
    // Per tag, the read records under it (hold_tag); a tag without any is free.
    std::unordered_map<uint64_t, size_t> m_tag_holds;
    // The reads handed back without results: how many, per cause, and the first few by name.
    struct ReadsWithoutResults {
        size_t count = 0;
        std::array<size_t, 3> by_cause{};
        std::vector<std::string> names;
    };
    ReadsWithoutResults m_without_results;
    ReadMessageBuilders m_message_builders;
};

}  // namespace seq_relay
