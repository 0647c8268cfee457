/*
 * Drives one connection to the server in a loop that lasts until stop() is called or something
 * fails. Each turn pulls results for submitted reads and pushes the next queued entry, where
 * possible while the pulled reply is being rebuilt. Pulled blocks are assembled in m_rebuilt by
 * process_read_message() and then put on the buffer's reads by merge_results(). An entry stays
 * queued until its last message is accepted, and a batch changes no read before all of it is
 * rebuilt. The connection id must be set before process_reads() starts.
 */
#include "seq_relay/read_processing_protocol.h"

#include "common/contract.h"
#include "common/logger.h"
#include "seq_relay/read_entry_plan.h"

#include <gsl/util>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace seq_relay {

namespace {

using interfaces::ReadHolder;
using ipc_tools::Message;
using ipc_tools::MessageType;
using ipc_tools::message_type_as_string;

constexpr std::chrono::milliseconds IDLE_PAUSE{10};

const char MALFORMED_BATCH[] = "Failed to pull from server, incorrectly formed read batch.";

// The read tag that names an outgoing entry: its read's, or a batch's first. Read from the
// entry's first message only when a trace or an error text needs it, so that the push never
// verifies (or copies to align) a frame of its own.
uint64_t entry_read_tag(const std::vector<Message>& messages, bool batch) {
    if (messages.empty()) {
        return 0;
    }
    // An exception here turns into tag 0, as does missing content, so composing a trace or an
    // error text cannot itself end the connection through the catch in process_reads().
    try {
        const auto* data = messages.front().get_message_data();
        if (batch) {
            const auto* content = data->content_as_ReadBatchData();
            const auto* reads = content != nullptr ? content->reads() : nullptr;
            return reads != nullptr && reads->size() > 0 ? reads->Get(0)->read_tag() : 0;
        }
        const auto* block = data->content_as_ReadBlockData();
        return block != nullptr ? block->read_tag() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

bool is_batch(const std::vector<Message>& messages) {
    // A raw read can also consist of one message, so the type has to be tested as well as the
    // size. The size test comes first because front() on an empty vector is undefined.
    return messages.size() == 1 && messages.front().get_type() == ipc_tools::PASS_READ_BATCH;
}

std::string entry_trace_text(const std::vector<Message>& messages) {
    const bool batch = is_batch(messages);
    return (batch ? "first read_tag for batch: " : "read_tag: ") + std::to_string(entry_read_tag(messages, batch));
}

// A read of its own for one of the submitted read's sub-reads: its tags, priority and metadata,
// but not its raw signal, which stays with the read, nor any result the read already carries.
ReadHolder make_sub_read(const ReadHolder& read, uint64_t sub_tag) {
    ReadHolder sub_read;
    sub_read.read_tag = read.read_tag;
    sub_read.priority = read.priority;
    sub_read.metadata = read.metadata;
    sub_read.shared_data = read.shared_data;
    sub_read.sub_tag = sub_tag;
    drop_results(sub_read);
    return sub_read;
}

}  // namespace

ReadProcessingProtocol::ReadProcessingProtocol() {
    auto trace = create_trace("ReadProcessingProtocol");
}

ReadProcessingProtocol::~ReadProcessingProtocol() {
    auto trace = create_trace("~ReadProcessingProtocol");
}

// Blocks the calling thread for the life of the connection and returns the error that ended it, or
// the freshly reset state when stop() did. m_stop is not cleared on entry, so a stop() made
// beforehand ends the loop before its first turn.
ErrorState ReadProcessingProtocol::process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) {
    SR_CONTRACT_CHECK_AT(!m_connection_id.empty(), "process_reads requires valid connection id", 56);
    SR_CONTRACT_CHECK_AT(request_broker != nullptr, "process_reads requires valid request_broker", 57);
    SR_CONTRACT_CHECK_AT(read_buffer != nullptr, "process_reads requires valid read_buffer", 58);
    auto trace = create_trace("process_reads");
    m_read_buffer = read_buffer;
    m_error_state = ErrorState{};
    // A loop that ended by a throw may have left a push unanswered; the connection's new socket
    // awaits nothing.
    m_push_in_flight = false;
    // The same request every time while this loop lasts: built once, sent as shared copies.
    m_pull_request = Message(ipc_tools::GET_FIRST_CALLED_BLOCK, m_connection_id, m_enable_moves ? 1 : 0, "");

    // Whatever a turn throws ends this connection as a failure; nothing leaves the worker thread.
    try {
        while (keep_alive()) {
            if (!request_broker->ping_server_if_quiet(m_connection_id)) {
                m_error_state = request_broker->error_state();
                break;
            }
            if (auto buffer_error = m_read_buffer->get_error_state(); buffer_error.error != ConnectionError::no_error) {
                m_error_state = std::move(buffer_error);
                break;
            }
            // The pull comes first, so that the next entry can go out while its reply is rebuilt;
            // an entry the pull did not send goes on its own.
            bool progress = false;
            bool push_tried = false;
            // Without submitted reads there is nothing the server could return, so the pull is
            // left out and the entry, if one is queued, goes through push_into_server().
            if (m_read_buffer->num_submitted_reads() > 0) {
                const Result pulled = pull_from_server(request_broker, push_tried);
                if (pulled == Result::failed) {
                    break;
                }
                progress = pulled == Result::done;
            }
            // push_tried is also true when the overlapped push was refused with NOT_READY.
            // Skipping the push here keeps the same entry from being offered twice in one turn; it
            // stays queued and is offered again in a later one.
            if (!push_tried && m_read_buffer->num_queued_reads() > 0) {
                const Result pushed = push_into_server(request_broker);
                if (pushed == Result::failed) {
                    break;
                }
                progress = progress || pushed == Result::done;
            }
            // Tested after the push, so the turn that empties the queue can also announce the end
            // of data. The loop goes on afterwards, because reads already submitted still have
            // results to be pulled.
            if (no_more_data_due() && !send_no_more_data(request_broker)) {
                break;
            }
            // Sleeps only when neither the pull nor the push got anywhere, such as NONE_PENDING
            // together with NOT_READY. While results or entries keep flowing the next turn starts
            // at once.
            if (!progress) {
                std::this_thread::sleep_for(IDLE_PAUSE);
            }
        }
    } catch (const std::exception& error) {
        m_error_state = {ConnectionError::failed, std::string("Read processing failed: ") + error.what()};
    }
    trace.message(to_string(m_error_state));
    return m_error_state;
}

// Takes effect when the loop next calls keep_alive(): a turn already under way finishes its
// exchanges first, and its idle pause if it has one.
void ReadProcessingProtocol::stop() {
    auto trace = create_trace("stop");
    const std::lock_guard lock(m_stop_mutex);
    m_stop = true;
}

void ReadProcessingProtocol::set_connection_id(std::string id) {
    write_trace("set_connection_id", id);
    m_connection_id = std::move(id);
    // A new connection has not been told about the end of data. Clearing the flag makes the loop
    // announce it again once the queue is empty, if set_no_more_data() was called earlier.
    m_sent_no_more_data = false;
}

void ReadProcessingProtocol::set_enable_moves(bool enable) {
    write_trace("set_enable_moves", enable ? "1" : "0");
    // The loop does not look at this value while it runs. process_reads() builds it into
    // m_pull_request on entry, as 1 or 0, so a change made later applies from the next
    // process_reads() call.
    m_enable_moves = enable;
}

void ReadProcessingProtocol::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    m_no_more_data = true;
    // Clearing the sent flag lets a repeated call have the message sent once more, even on a
    // connection that has already announced the end.
    m_sent_no_more_data = false;
}

bool ReadProcessingProtocol::keep_alive() const {
    const std::lock_guard lock(m_stop_mutex);
    return !m_stop;
}

bool ReadProcessingProtocol::no_more_data_due() const {
    // The flag is read before the queue. A caller that queues its last reads and then calls
    // set_no_more_data() thus has them counted here; with the order reversed, the queue could look
    // empty just before they arrive and the end would be announced too early.
    return m_no_more_data.load() && m_read_buffer->num_queued_reads() == 0 && !m_sent_no_more_data.load();
}

// Gives the entry at the head of the queue without removing it: until reads_submitted() is called,
// the same messages are handed out again, which is what lets a refused entry be retried. Calling
// it with an empty queue, or after NO_MORE_DATA went out, breaks its contract.
std::vector<Message>& ReadProcessingProtocol::next_entry_messages() {
    SR_CONTRACT_CHECK_AT(m_read_buffer->num_queued_reads() > 0, "", 128);
    SR_CONTRACT_CHECK_AT(!m_sent_no_more_data.load(),
                         "Data added to ReadProceessingProtocol::m_read_buffer after NO_MORE_DATA message was sent.", 79);
    return m_read_buffer->next_read_messages();
}

// Sends the entry's messages one by one and waits for each reply before the next goes out. The
// result is idle when the server has no room for the entry, failed when the connection must end,
// and done once each message has been accepted.
ReadProcessingProtocol::Result ReadProcessingProtocol::push_into_server(RequestBrokerAdapter* request_broker) {
    auto trace = create_hftrace("push_into_server");
    auto& messages = next_entry_messages();
    trace.message([&] { return entry_trace_text(messages); });

    for (size_t index = 0; index < messages.size(); ++index) {
        // The first block goes as a copy, so that a refusal leaves the entry whole for the next
        // attempt; the later ones go themselves.
        Message first_copy;
        if (index == 0) {
            first_copy = messages.front().shared_copy();
        }
        // Since the first message travels as a copy, messages.front() stays readable through the
        // whole loop. take_push_reply() depends on that for a later block too, as it takes both
        // the entry's kind and the read tag in an error text from it.
        Message& request = index == 0 ? first_copy : messages[index];
        Message reply;
        if (!request_broker->send_request(request, reply)) {
            m_error_state = request_broker->error_state();
            return Result::failed;
        }
        if (const Result step = take_push_reply(messages, index, reply, m_error_state); step != Result::done) {
            return step;
        }
    }
    // Reached only after the last message was accepted. Calling it earlier would count a read as
    // submitted while the server holds just part of its blocks.
    m_read_buffer->reads_submitted();
    return Result::done;
}

// Judges the server's answer to message number index of an entry. The error goes to the caller's
// variable and not straight to m_error_state, because during an overlapped push that member may
// already hold the error of the failed rebuild, which takes precedence.
ReadProcessingProtocol::Result ReadProcessingProtocol::take_push_reply(const std::vector<Message>& messages,
                                                                       size_t index, const Message& reply,
                                                                       ErrorState& error) {
    const bool batch = is_batch(messages);
    const MessageType accepted = batch ? ipc_tools::BATCH_ACCEPTED : ipc_tools::RAW_BLOCK_ACCEPTED;
    const auto tag_text = [&messages, batch] { return std::to_string(entry_read_tag(messages, batch)); };
    const MessageType reply_type = reply.get_type();
    if (reply_type == accepted) {
        return Result::done;
    }
    if (reply_type == ipc_tools::NOT_READY) {
        // For a read of three blocks, NOT_READY at index 0 means nothing was taken and the whole
        // entry can wait. At index 1 the server already has the first block, so a fresh start
        // would send it twice, and the connection fails instead.
        if (index == 0) {
            return Result::idle;
        }
        write_trace("push_into_server", "Server rejected block: " + std::to_string(index));
        error = {ConnectionError::bad_reply,
                 "Server accepted first block of read, but then rejected subsequent block for read: " + tag_text()};
        return Result::failed;
    }
    error = {ConnectionError::invalid_response,
             "Failed to push to server, invalid reply: " + message_type_as_string(reply_type) +
                     (batch ? " from basecall server when passing read batch with first read: "
                            : " from basecall server when passing raw read data for read: ") +
                     tag_text() + ". Connection id: " + m_connection_id};
    return Result::failed;
}

// Returns none when no request was sent, which leaves the entry to the ordinary push later in the
// turn, and failed when the sending itself went wrong. After started, finish_push_meanwhile() has
// to take the reply before any other request uses the broker.
ReadProcessingProtocol::Overlap ReadProcessingProtocol::start_push_meanwhile(RequestBrokerAdapter* request_broker,
                                                                            const Message& reply,
                                                                            ErrorState& push_error) {
    // Only an entry of one message fits in one exchange, and only a reply complete in its first
    // blocks leaves the socket free while it is rebuilt.
    if (m_read_buffer->num_queued_reads() == 0 || !rebuild_needs_no_exchange(reply)) {
        return Overlap::none;
    }
    auto& messages = next_entry_messages();
    if (messages.size() != 1) {
        return Overlap::none;
    }
    write_hftrace("push_into_server", [&] { return entry_trace_text(messages); });
    // A copy, so that a refusal leaves the entry whole for the next attempt.
    Message request = messages.front().shared_copy();
    if (!request_broker->start_request(request)) {
        push_error = request_broker->error_state();
        return Overlap::failed;
    }
    // Set only once the request is really out. Until finish_push_meanwhile() clears it,
    // process_read_message() may not ask the server for further blocks.
    m_push_in_flight = true;
    return Overlap::started;
}

ReadProcessingProtocol::Result ReadProcessingProtocol::finish_push_meanwhile(RequestBrokerAdapter* request_broker,
                                                                             ErrorState& push_error) {
    m_push_in_flight = false;
    Message reply;
    if (!request_broker->finish_request(reply)) {
        push_error = request_broker->error_state();
        return Result::failed;
    }
    // Index 0 is right because only entries of one message are pushed this way. NOT_READY
    // therefore gives idle, reads_submitted() is not called, and the entry remains at the head of
    // the queue.
    const Result step = take_push_reply(m_read_buffer->next_read_messages(), 0, reply, push_error);
    if (step == Result::done) {
        m_read_buffer->reads_submitted();
    }
    return step;
}

// Asks for one finished result and has it rebuilt, with a push running alongside if the reply
// allows it. push_tried is cleared first, so that the early idle return for NONE_PENDING leaves
// the loop free to push on its own.
ReadProcessingProtocol::Result ReadProcessingProtocol::pull_from_server(RequestBrokerAdapter* request_broker,
                                                                        bool& push_tried) {
    push_tried = false;
    Message request = m_pull_request.shared_copy();
    Message reply;
    if (!request_broker->send_request(request, reply)) {
        m_error_state = request_broker->error_state();
        return Result::failed;
    }
    if (reply.get_type() == ipc_tools::NONE_PENDING) {
        const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
        // A value of 1 reports reads lost on the server. Their results will not come, so the
        // submitted reads are dropped; otherwise the loop would go on pulling for them. The turn
        // still counts as idle, since no result was gained.
        if (content != nullptr && content->value() == 1) {
            SR_LOG_WARNING << "One or more reads has been lost on the server.";
            m_read_buffer->clear_submitted_reads();
        }
        return Result::idle;
    }
    auto trace = create_hftrace("pull_from_server");
    const MessageType type = reply.get_type();
    if (type != ipc_tools::RETURN_FIRST_CALLED_BLOCK && type != ipc_tools::RETURN_COMPLETED_BATCH) {
        m_error_state = {ConnectionError::invalid_response,
                         "Failed to pull from server, invalid reply: " + message_type_as_string(type)};
        write_trace("pull_from_server", m_error_state.message);
        return Result::failed;
    }
    // The server takes the next entry while this reply is rebuilt. Its reply is taken whatever
    // the rebuild's outcome, and the entry counts as submitted only after the rebuild, so a reply
    // cannot name the reads that went out meanwhile.
    ErrorState push_error;
    const Overlap push = start_push_meanwhile(request_broker, reply, push_error);
    push_tried = push != Overlap::none;
    const Result pulled = type == ipc_tools::RETURN_FIRST_CALLED_BLOCK ? pull_single_read(request_broker, reply)
                                                                      : pull_completed_batch(request_broker, reply);
    // Overlap::none maps to done, so a push that never started cannot affect the outcome. A
    // started push is finished even when the rebuild failed, and one refused with NOT_READY gives
    // idle, which also leaves the pull's result as it is.
    const Result pushed = push == Overlap::started ? finish_push_meanwhile(request_broker, push_error)
                          : push == Overlap::failed ? Result::failed
                                                    : Result::done;
    // The rebuild's failure came first.
    if (pulled != Result::failed && pushed == Result::failed) {
        m_error_state = std::move(push_error);
        return Result::failed;
    }
    return pulled;
}

// Tells whether a reply can be rebuilt without GET_NEXT_CALLED_BLOCK requests. One long read is
// enough to say no: block counts of 1, 1 and 3 give false. Missing content gives false too, so no
// push is started beside a reply that is about to be refused.
bool ReadProcessingProtocol::rebuild_needs_no_exchange(const Message& reply) {
    const auto* data = reply.get_message_data();
    if (reply.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
        const auto* block = data->content_as_ReadBlockData();
        return block != nullptr && block->num_blocks() <= 1;
    }
    const auto* batch = data->content_as_ReadBatchData();
    const auto* reads = batch != nullptr ? batch->reads() : nullptr;
    return reads != nullptr && std::all_of(reads->begin(), reads->end(), [](const vexil_ipc::ReadBlockData* block) {
               return block->num_blocks() <= 1;
           });
}

ReadProcessingProtocol::Result ReadProcessingProtocol::pull_single_read(RequestBrokerAdapter* request_broker,
                                                                        const Message& reply) {
    // The type says the ReadBlockData is there.
    const auto* block = reply.get_message_data()->content_as_ReadBlockData();
    if (m_rebuilt.empty()) {
        m_rebuilt.emplace_back();
    }
    const auto release = gsl::finally([this] { release_rebuilt(1); });
    SubReadCounts counts;
    ReadHolder* read = nullptr;
    // The order of the two tests matters: sub_read_within_limit() takes the tags from the rebuilt
    // read, which are settled only when process_read_message() has returned complete. Both leave
    // their error in m_error_state.
    if (process_read_message(request_broker, block, m_rebuilt.front(), read) != Rebuild::complete ||
        !sub_read_within_limit(m_rebuilt.front(), counts)) {
        return Result::failed;
    }
    (void)merge_results(m_rebuilt.front(), *read);
    // Sub-tag 0 stands for the read itself, any other for one of its sub-reads. The results must
    // be merged before either call, because a retrieved read leaves the buffer and its holder may
    // not be touched through the pointer afterwards.
    if (block->sub_tag() != 0) {
        m_read_buffer->sub_read_retrieved(block->read_tag(), block->sub_tag());
    } else {
        m_read_buffer->read_retrieved(block->read_tag());
    }
    return Result::done;
}

// Works in two passes so that a batch is taken whole or not at all. The first rebuilds and checks
// each listing without touching the buffer's reads; the second merges the results and reports all
// the holders together.
ReadProcessingProtocol::Result ReadProcessingProtocol::pull_completed_batch(RequestBrokerAdapter* request_broker,
                                                                            const Message& reply) {
    const auto malformed = [this] {
        m_error_state = {ConnectionError::invalid_response, MALFORMED_BATCH};
        write_trace("pull_from_server", MALFORMED_BATCH);
        return Result::failed;
    };
    const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
    const auto* reads = batch != nullptr ? batch->reads() : nullptr;
    if (reads == nullptr || batch->type() != vexil_ipc::ReadBatchType_completed_batch) {
        return malformed();
    }
    const size_t count = reads->size();
    // Grown entry by entry, so that a batch refused early costs no room for the rest.
    size_t used = 0;
    // The guard holds a reference to used and so sees its value at the time of leaving. If the
    // third listing is refused, used is 3 and the half-built third entry is reset along with the
    // two before it.
    const auto release = gsl::finally([this, &used] { release_rebuilt(used); });
    // A read or sub-read listed twice would be handed on twice, the second time after its holder
    // has left the buffer; the batch is refused where the second listing comes.
    const size_t first_repeat = first_repeated_listing(*reads);
    SubReadCounts counts;
    m_targets.clear();
    for (size_t index = 0; index < count; ++index) {
        const auto* block = reads->Get(static_cast<flatbuffers::uoffset_t>(index));
        // Without a repeat first_repeat equals count, which index never reaches. The test stands
        // before the rebuild, so no blocks are requested for the second listing.
        if (index == first_repeat) {
            return malformed();
        }
        if (m_rebuilt.size() == index) {
            m_rebuilt.emplace_back();
        }
        used = index + 1;
        // The slot is added first and then filled through the reference to m_targets.back(), so
        // m_targets[index] and m_rebuilt[index] belong to the same listing in the second pass.
        m_targets.push_back(nullptr);
        switch (process_read_message(request_broker, block, m_rebuilt[index], m_targets.back())) {
        case Rebuild::complete:
            break;
        case Rebuild::reply_lost:
            // Like any lost reply: the connection ends with the exchange's error.
            return Result::failed;
        case Rebuild::refused:
            // Replaces the more specific error that process_read_message() stored. The caller sees
            // the general text for a malformed batch, while the detail has already gone to the
            // trace.
            return malformed();
        }
        if (!sub_read_within_limit(m_rebuilt[index], counts)) {
            return Result::failed;
        }
    }
    // Only now that the whole batch is in does any read take its results.
    std::vector<ReadHolder*> holders;
    holders.reserve(count);
    for (size_t index = 0; index < count; ++index) {
        // For a sub-read the holder is the newly added one, not the submitted read it came from:
        // listings with tags 7/0 and 8/1 yield read 7 itself and a new sub-read of read 8.
        holders.push_back(merge_results(m_rebuilt[index], *m_targets[index]));
    }
    m_read_buffer->reads_retrieved(holders);
    return Result::done;
}

bool ReadProcessingProtocol::send_no_more_data(RequestBrokerAdapter* request_broker) {
    auto trace = create_trace("send_no_more_data");
    Message request(ipc_tools::NO_MORE_DATA, m_connection_id, 0, "");
    Message reply;
    if (!request_broker->send_request(request, reply)) {
        m_error_state = request_broker->error_state();
        return false;
    }
    // Set only after the exchange succeeded. It keeps no_more_data_due() from asking for the
    // message again each turn, and from here on next_entry_messages() treats a newly queued entry
    // as a broken contract.
    m_sent_no_more_data = true;
    return true;
}

// Rebuilds one listed read from its first block and fetches the remaining blocks from the server.
// read is set to the submitted read's holder, or null if there is none, and may be used only after
// complete. A reply_lost means the exchange itself failed, while refused means the content was not
// acceptable.
ReadProcessingProtocol::Rebuild ReadProcessingProtocol::process_read_message(RequestBrokerAdapter* request_broker,
                                                                             const vexil_ipc::ReadBlockData* block,
                                                                             CalledReadReconstruction& rebuilt,
                                                                             ReadHolder*& read) {
    const auto refused = [this](ErrorState error) {
        m_error_state = std::move(error);
        write_trace("process_read_message", to_string(m_error_state));
        return Rebuild::refused;
    };
    // The entry is reused from pull to pull, so whatever an earlier read left in it has to go
    // before the first block is read.
    rebuilt.reset();
    const uint64_t read_tag = block->read_tag();
    uint64_t samples = 0;
    read = m_read_buffer->get_submitted_read_holder(read_tag, &samples);
    if (read == nullptr) {
        return refused({ConnectionError::bad_reply,
                        "Returned read does not belong to this client: " + std::to_string(read_tag)});
    }
    // The read as the caller passed it bounds the reply: the server's own figures cannot raise it.
    if (!rebuilt.read_first_block(*block, samples, m_read_buffer->block_size())) {
        return refused(rebuilt.error());
    }
    // Block 0 came with the reply, so counting starts at 1: a read of three blocks takes two
    // further requests. Each waits for its answer, and the blocks are appended in the order they
    // arrive.
    for (uint32_t index = 1; index < rebuilt.num_blocks(); ++index) {
        // A request sent now would come between the overlapped push and its reply.
        // rebuild_needs_no_exchange() keeps this from happening by letting a push start only when
        // each read in the reply has at most one block.
        SR_CONTRACT_CHECK(!m_push_in_flight, "a read of more blocks is rebuilt only while the socket is free");
        Message request(ipc_tools::GET_NEXT_CALLED_BLOCK, m_connection_id, block->read_tag(), rebuilt.strand_id());
        Message reply;
        if (!request_broker->send_request(request, reply)) {
            m_error_state = request_broker->error_state();
            return Rebuild::reply_lost;
        }
        if (reply.get_type() != ipc_tools::RETURN_NEXT_CALLED_BLOCK) {
            m_error_state = {ConnectionError::invalid_response,
                             "Failed to get next block from server, invalid reply: " +
                                     message_type_as_string(reply.get_type())};
            write_trace("process_read_message", m_error_state.message);
            return Rebuild::refused;
        }
        // The type says the ReadBlockData is there.
        if (!rebuilt.append_block(*reply.get_message_data()->content_as_ReadBlockData())) {
            return refused(rebuilt.error());
        }
    }
    if (!rebuilt.finish()) {
        return refused(rebuilt.error());
    }
    return Rebuild::complete;
}

// Bounds how many sub-reads the server can add to one submitted read. Whole reads and sub-reads
// the buffer already holds pass without being counted, since they add no new holder.
bool ReadProcessingProtocol::sub_read_within_limit(const CalledReadReconstruction& rebuilt, SubReadCounts& counts) {
    if (rebuilt.sub_tag() == 0 || m_read_buffer->holds_sub_read(rebuilt.read_tag(), rebuilt.sub_tag())) {
        return true;
    }
    auto [it, added] = counts.try_emplace(rebuilt.read_tag(), 0);
    if (added) {
        // The buffer is asked once per read, at its first new sub-read; later ones are counted
        // here, because a batch adds its sub-reads to the buffer only after all have been checked.
        // With room for one more, the first of two new sub-reads passes and the second fails.
        it->second = m_read_buffer->num_sub_reads(rebuilt.read_tag());
    }
    if (++it->second <= MAX_SUB_READS_PER_READ) {
        return true;
    }
    m_error_state = {ConnectionError::bad_reply, "Server returned more than " + std::to_string(MAX_SUB_READS_PER_READ) +
                                                         " sub-reads for read " + std::to_string(rebuilt.read_tag())};
    write_trace("process_read_message", to_string(m_error_state));
    return false;
}

// Returns the place of the earliest listing whose read tag and sub-tag both occurred before, or
// reads.size() if there is none. Sorting avoids comparing each pair of listings, which would grow
// costly with large batches.
size_t ReadProcessingProtocol::first_repeated_listing(
        const flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::ReadBlockData>>& reads) {
    // Sorted by tags and then by place, a repeat follows its first listing.
    m_listed.clear();
    m_listed.reserve(reads.size());
    for (flatbuffers::uoffset_t index = 0; index < reads.size(); ++index) {
        const auto* block = reads.Get(index);
        m_listed.push_back({block->read_tag(), block->sub_tag(), index});
    }
    std::sort(m_listed.begin(), m_listed.end());
    size_t first = reads.size();
    for (size_t index = 1; index < m_listed.size(); ++index) {
        const auto& previous = m_listed[index - 1];
        const auto& listing = m_listed[index];
        if (listing.read_tag == previous.read_tag && listing.sub_tag == previous.sub_tag) {
            // The sorted order is by tag, not by place, so the minimum is needed. For tags 7/0,
            // 5/0, 7/0, 5/0 the repeat of 5 is met first, at place 3, but the answer is place 2.
            first = std::min<size_t>(first, listing.place);
        }
    }
    return first;
}

// Puts the rebuilt results on the read itself, or for a sub-tag other than 0 on a new sub-read
// added to the buffer, and returns the holder that received them. The submitted read's own results
// stay untouched in the second case.
ReadHolder* ReadProcessingProtocol::merge_results(CalledReadReconstruction& rebuilt, ReadHolder& read) {
    // Found when the results were rebuilt; only this thread takes submitted reads away.
    ReadHolder* target = &read;
    if (rebuilt.sub_tag() != 0) {
        ReadHolder sub_read = make_sub_read(*target, rebuilt.sub_tag());
        target = m_read_buffer->add_temp_sub_read(sub_read);
    }
    rebuilt.merge_into(*target);
    return target;
}

// Resets the first count entries but keeps them in m_rebuilt, so the next pull reuses them instead
// of building new ones. The second bound keeps a count larger than the vector from running past
// its end.
void ReadProcessingProtocol::release_rebuilt(size_t count) {
    for (size_t index = 0; index < count && index < m_rebuilt.size(); ++index) {
        m_rebuilt[index].reset();
    }
}

}  // namespace seq_relay
