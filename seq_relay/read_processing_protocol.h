#pragma once
// ReadProcessingProtocol: moves reads while one connection to the server lasts. Each turn of its
// loop pulls back one called read or completed batch while reads are submitted and rebuilds it into
// its read holder, pushes the front entry of the read buffer's queue (the raw blocks of one read,
// or one batch; while the pulled reply is rebuilt, when both fit), pings a quiet server, and sends
// NO_MORE_DATA once the caller has finished and the queue is empty. A reply's reads are rebuilt
// apart from the reads they belong to and merged into them only once the whole reply is in, so a
// reply that fails half-way changes no read. The loop runs on the client's worker thread; stop and
// set_no_more_data may come from any thread. It keeps the last failure and returns it when the loop
// ends. It owns the rebuilt results until they are merged; the read buffer and the adapter are lent
// to each loop.

#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"
#include "seq_relay/abstract_read_processing_protocol.h"
#include "seq_relay/called_read_reconstruction.h"
#include "seq_relay/read_buffer.h"
#include "seq_relay/request_broker_adapter.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
    // The messages of the queue's front entry, which is to go out now (contract: there is one,
    // and NO_MORE_DATA has not gone).
    [[nodiscard]] std::vector<ipc_tools::Message>& next_entry_messages();
    [[nodiscard]] Result push_into_server(RequestBrokerAdapter* request_broker);
    // What the reply to the index-th message of an entry means: done when accepted; otherwise
    // the entry stays queued, and on failed `error` says why.
    [[nodiscard]] Result take_push_reply(const std::vector<ipc_tools::Message>& messages, size_t index,
                                         const ipc_tools::Message& reply, ErrorState& error);
    // push_tried is set when the front entry went out while the reply was rebuilt.
    [[nodiscard]] Result pull_from_server(RequestBrokerAdapter* request_broker, bool& push_tried);
    // The push of the front entry in two halves around the rebuild of a pulled reply; failures
    // go to push_error, so that the rebuild's own is kept.
    enum class Overlap { none, started, failed };
    [[nodiscard]] Overlap start_push_meanwhile(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply,
                                               ErrorState& push_error);
    [[nodiscard]] Result finish_push_meanwhile(RequestBrokerAdapter* request_broker, ErrorState& push_error);
    // True when every read of a pulled reply is whole in its first block, so that its rebuild
    // makes no exchange of its own.
    [[nodiscard]] static bool rebuild_needs_no_exchange(const ipc_tools::Message& reply);
    [[nodiscard]] Result pull_single_read(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    [[nodiscard]] Result pull_completed_batch(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    [[nodiscard]] bool send_no_more_data(RequestBrokerAdapter* request_broker);

    // How the rebuild of one called read ended; m_error_state says why it did not complete.
    enum class Rebuild {
        complete,
        refused,      // the server's blocks cannot be used
        reply_lost,   // an exchange for a further block failed
    };
    // Rebuilds the results of a first called block into `rebuilt`, fetching its further blocks;
    // no read is changed. `read` is set to the submitted read the block names, once found.
    [[nodiscard]] Rebuild process_read_message(RequestBrokerAdapter* request_broker,
                                               const vexil_ipc::ReadBlockData* block,
                                               CalledReadReconstruction& rebuilt, interfaces::ReadHolder*& read);
    // The place of the first read of a completed batch whose tags an earlier read carries; the
    // batch's size when none repeats.
    [[nodiscard]] size_t first_repeated_listing(
            const flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::ReadBlockData>>& reads);
    // Sub-reads per read tag: those the buffer holds plus those of the reply so far.
    using SubReadCounts = std::map<uint64_t, size_t>;
    // False, with m_error_state set, when a rebuilt sub-read would give its read more sub-reads
    // than it can have; counts it otherwise.
    [[nodiscard]] bool sub_read_within_limit(const CalledReadReconstruction& rebuilt, SubReadCounts& counts);
    // Moves finished results into their submitted read, or into a new sub-read of it stored in
    // the buffer; the holder that now carries them.
    interfaces::ReadHolder* merge_results(CalledReadReconstruction& rebuilt, interfaces::ReadHolder& read);
    // The first `count` rebuilt reads, emptied.
    void release_rebuilt(size_t count);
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
    // The reads of the reply being taken in, kept from reply to reply to spare allocations, and
    // the submitted reads they belong to.
    std::vector<CalledReadReconstruction> m_rebuilt;
    // The pull request of the running loop.
    ipc_tools::Message m_pull_request;
    std::vector<interfaces::ReadHolder*> m_targets;
    // A pushed entry's reply is awaited while a pulled reply is rebuilt.
    bool m_push_in_flight = false;
    // Scratch of first_repeated_listing.
    struct Listing {
        uint64_t read_tag;
        uint64_t sub_tag;
        size_t place;
        auto operator<=>(const Listing&) const = default;
    };
    std::vector<Listing> m_listed;
};

}  // namespace seq_relay
