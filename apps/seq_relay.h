#pragma once
// SeqRelay: the client of libseq_relay. One object talks to one basecall server at one address,
// for one basecalling configuration. It keeps the connection parameters with their defaults,
// connects (with a fresh connection engine each time), checks each read before passing it,
// hands completed reads back grouped by read tag, finishes, disconnects and reports its state.
// Every client is registered, for its whole life, as the state provider "SeqRelay" whose report
// get_internal_state renders.
//
// Threads:
// - Settings (set_params, set_priority, set_callback_function, set_state_change_handler) change
//   only while the status is disconnected; every setter answers already_connected otherwise.
//   Settings and connect belong to one configuring thread at a time.
// - Passing reads, collecting completed reads, the queries, finish, disconnect and no_more_data
//   may be called from any thread, also while another thread is inside connect or finish.
// - The state-change handler runs on the connection's notifier thread, never on a caller's
//   thread; it may call back into the client, except connect and the destructor. The
//   thread-start callback runs once at the start of each connection's worker thread.
// - Destroy the client only when no other thread is using it; the destructor stops and joins
//   every thread of the connection.
//
// Ownership: the client owns its implementation and the connection engine. Reads move: a read
// that is accepted is emptied into the engine and comes back through get_completed_reads; a read
// that is not accepted stays with the caller.

#include "apps/connected_server_info.h"
#include "apps/export.h"
#include "apps/read.h"
#include "apps/result_codes.h"
#include "apps/version_tag.h"
#include "data_wrappers/metadata.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apps {

class SeqRelayImpl;

class SEQ_RELAY_EXPORT SeqRelay {
public:
    using ThreadStartCallback = void (*)();
    // Called with the status before a change, the status after it and the error text
    // ("[<error name>] <message>"; "[no_error] " when there is none).
    using StateChangeHandler = std::function<void(ConnectionStatus, ConnectionStatus, std::string)>;
    // Asked on the calling thread about every 50 ms (100 ms in finish) while connect, finish or
    // disconnect waits; true gives the wait up, for a caller that must answer an interrupt.
    using GiveUpCheck = std::function<bool()>;

    // `address`: "ipc://..." or "inproc://..." as it stands, host:port, or a bare port on the
    // local host. `config`: the basecalling configuration. `trace_folder`: where trace files go
    // (empty: the default). `warn_on_invalid_reads`: log a warning for every read refused by the
    // read check. The first client of the process sets up logging. Nothing connects here.
    SeqRelay(std::string address, std::string config, std::string trace_folder, bool warn_on_invalid_reads);
    ~SeqRelay();
    SeqRelay(const SeqRelay&) = delete;
    SeqRelay& operator=(const SeqRelay&) = delete;
    SeqRelay(SeqRelay&&) = delete;
    SeqRelay& operator=(SeqRelay&&) = delete;

    // Takes the parameters present with their exact type (a key of another type is left alone):
    // "client_name" (text), "query_timeout" (uint32, ms, default 2000),
    // "server_file_load_timeout" (uint32, s, 180), "pass_read_timeout" (uint32, ms, 0),
    // "connection_timeout" (uint32, ms, 15000), "reconnect_timeout" (uint32, s, 300),
    // "max_message_size" (uint64, samples per block, 256000; MIN_BLOCK_SIZE to MAX_BLOCK_SIZE),
    // "max_reads_queued" (uint64, 20; not 0),
    // "max_server_read_failures" (uint64, 10), "barcode_kits", "align_ref", "bed_file",
    // "minimap_opt_string" (text), "pair_by_channel", "move_enabled" (bool, false). Every entry,
    // known or not, is kept and later offered to the server as a client option; later calls add
    // to earlier ones. failed, storing nothing and logging why as a warning, for a
    // "query_timeout" of 0, a block size out of its range or a "max_reads_queued" of 0.
    [[nodiscard]] Result set_params(const brim::data_wrappers::v2::Metadata& params);
    // Smaller blocks cost more in message overhead than they carry; larger ones would not fit in
    // one message with their metadata.
    static constexpr uint64_t MIN_BLOCK_SIZE = 1000;
    static constexpr uint64_t MAX_BLOCK_SIZE = uint64_t{1} << 28;
    // HIGH_PRIORITY, MEDIUM_PRIORITY (the default) or LOW_PRIORITY: the priority of the
    // connection and of every read passed through it. failed for any other value.
    [[nodiscard]] Result set_priority(Read::Priority priority);
    // Run once at the start of each connection's worker thread; null for none.
    [[nodiscard]] Result set_callback_function(ThreadStartCallback callback);
    // Takes effect at the next connect; an empty handler removes it.
    [[nodiscard]] Result set_state_change_handler(StateChangeHandler handler);

    // Connects and returns once connected (success) or given up. failed in the error status
    // (disconnect first), already_connected in any other status but disconnected. A failed
    // attempt gives the Result of its error (timed_out, bad_request, bad_reply,
    // invalid_response, basecall_config_unavailable, barcode_kit_unavailable,
    // align_index_unavailable, bed_file_unavailable, invalid_aligner_options, file_load_timeout
    // or failed) and leaves the status error, with get_error_message saying why. Throws
    // std::runtime_error when "align_ref" or "bed_file" is a relative path that does not exist.
    [[nodiscard]] Result connect();
    // Given up, the attempt is stopped, the status left disconnected and failed returned; a
    // connection made meanwhile ends without waiting for the reply to DISCONNECT.
    [[nodiscard]] Result connect(const GiveUpCheck& give_up);
    // Stops the connection at once and leaves the status disconnected, also after an error;
    // reads still held come back without results. no_connection when already disconnected.
    // Returns within about one query time-out whatever the server does: every wait of the
    // connection sees the stop within a fraction of a second, and DISCONNECT waits one
    // query time-out for its reply.
    [[nodiscard]] Result disconnect();
    // Given up, not_ready while the connection is still stopping; from then on it does not wait
    // for the reply to DISCONNECT, so it ends within a fraction of a second; disconnect again
    // to wait for that.
    [[nodiscard]] Result disconnect(const GiveUpCheck& give_up);
    // Stops new reads and waits until every read has been processed (success), the connection
    // has ended, or `timeout_s` seconds have passed (0: no limit). not_ready when reads are left
    // or came back without results and the status is disconnected; failed when it is error.
    // no_connection when disconnected before the call, failed in the error status.
    [[nodiscard]] Result finish(uint64_t timeout_s);
    // Given up, not_ready at once: the connection goes on without taking reads, and disconnect
    // hands back the reads it still holds.
    [[nodiscard]] Result finish(uint64_t timeout_s, const GiveUpCheck& give_up);
    // No more reads will come; the server is told once the queued reads have gone.
    void no_more_data();

    // Checks the read, adds "strand_id" (its read id) and "duration" (its number of samples),
    // gives it this client's priority and queues it, waiting up to `timeout_ms` for room (0: the
    // "pass_read_timeout" parameter). success: the read has been emptied into the client.
    // bad_read: the read fails the check, or cannot be turned into messages (a key of the wrong
    // type, a read tag already held); with the warning flag the reason is logged. Every result
    // but success leaves the read with the caller; only the additions may have been made.
    [[nodiscard]] PassReadResult pass_read(Read& read, uint32_t timeout_ms);
    // The same for a list, all or nothing: on success `reads` is empty; on any other result,
    // and when an exception leaves, it holds every read, in order. The reads checked before a
    // refused one carry the additions.
    [[nodiscard]] PassReadResult pass_reads(std::vector<Read>& reads, uint32_t timeout_ms);
    // Appends the completed reads, one group per read tag (a read the server split comes back as
    // one group of its parts), groups in the order their first read completed. `out` is not
    // cleared. Reads of fewer than 100 samples come back uncalled.
    void get_completed_reads(std::vector<std::vector<Read>>& out);

    // disconnected before the first connect.
    [[nodiscard]] ConnectionStatus get_status() const;
    // Empty unless the status is error: then "[<error name>] <message>".
    [[nodiscard]] std::string get_error_message() const;
    // Every registered state provider's report as one JSON document.
    [[nodiscard]] std::string get_internal_state() const;
    // Replaces "config_name", "model_version_id" (text) and "duplex" (bool) in `out`.
    // no_connection before the first connect.
    [[nodiscard]] Result get_basecalling_config(brim::data_wrappers::v2::Metadata& out);
    // The SAM header of the alignment index (empty without one). no_connection before the first
    // connect.
    [[nodiscard]] Result get_alignment_sam_header(std::string& out);
    // no_connection before the first connect.
    [[nodiscard]] Result get_connected_server_info(ConnectedServerInfo& out);
    // Completed reads waiting to be collected; 0 before the first connect.
    [[nodiscard]] size_t num_completed_reads() const;
    // Samples of the reads queued for sending; 0 before the first connect.
    [[nodiscard]] size_t num_buffered_samples() const;
    // The read check of pass_read, without passing the read; `message` receives the reason.
    [[nodiscard]] bool validate_read(const Read& read, std::string& message) const;

    // This build: its numbers, and as text the numbers with the commit ("0.1.0+abc1234").
    [[nodiscard]] static VersionTag get_software_version();
    // 21.0.0, the protocol every message carries.
    [[nodiscard]] static VersionTag get_protocol_version();
    // 9.1.0.
    [[nodiscard]] static VersionTag get_api_version();
    // 2.0.0.
    [[nodiscard]] static VersionTag get_data_wrappers_version();

private:
    std::unique_ptr<SeqRelayImpl> m_impl;
};

}  // namespace apps
