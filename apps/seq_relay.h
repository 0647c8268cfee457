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
//   Settings belong to one configuring thread at a time; connect may also come from the state
//   handler.
// - Passing reads, collecting completed reads, the queries, finish, disconnect and no_more_data
//   may be called from any thread, also while another thread is inside connect or finish.
// - The state-change handler runs on the connection's notifier thread, never on a caller's
//   thread: one change at a time for one connection, while the last changes of an ended
//   connection may come beside the first of the next. It may call every member of its client,
//   connect and disconnect included, so that it can keep the client connected (on error:
//   disconnect, then connect; or on disconnected: connect). A connection it replaces is
//   destroyed later on a thread of the client's own, which runs no user code. It must not
//   destroy its own client. The thread-start callback runs once at the start of each
//   connection's worker thread.
// - Only the destructor waits for state handler calls. Every other member, connect and
//   disconnect included, may wait for the server and the connection's worker but never for a
//   handler call, so a handler may take a lock of the caller's own that a thread calling into
//   the client holds. The thread-start callback runs on the worker, which connect, finish and
//   disconnect wait for: it must not wait for a lock that a caller of those holds.
// - Destroy the client only when no other thread is using it, not from its own state handler,
//   and not while holding a lock its handler takes. The destructor stops the connection,
//   refuses the handler's connect (failed), waits for the handler calls in progress to return
//   and joins every thread of every connection.
//
// Ownership: the client owns its implementation and the connection engine. Reads move: a read
// that is accepted is emptied into the engine and comes back through get_completed_reads; a read
// that is not accepted stays with the caller.
//
// Reasons: set_params, set_priority, connect, finish, pass_read and pass_reads have overloads that take a
// `std::string& reason` after their other arguments. On any result but success it receives why,
// in one line (the refused key or value, the read check's text, the engine's refusal, the
// connection's error, the reads that came back without results); on success it is left as it
// was. The overloads behave as the ones without it in every other way, logging included.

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

    // `address`: "ipc://..." or "inproc://..." as it stands, host:port for TCP (without "tcp://",
    // which the client adds), or a bare port on the local host. `config`: the basecalling configuration. `trace_folder`: where trace files go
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
    // The time-outs:
    // - query_timeout: one wait for a reply; a request without a reply after four such waits
    //   times out (a connection attempt where no server answers gives up after 4 x this).
    // - server_file_load_timeout: how long the server may take to load each file at connect
    //   (configuration, alignment index, BED file); longer fails with file_load_timeout.
    // - pass_read_timeout: the wait for queue space of pass_read and pass_reads given 0.
    // - connection_timeout: handed to the server as the connection's time-out, for the server to
    //   apply; the client itself does not wait by it.
    // - reconnect_timeout: how long attempts that time out are repeated: from connect until the
    //   first connection, and after each connection that ends by a time-out. connect to an
    //   address where no server answers returns timed_out only after about this long.
    [[nodiscard]] Result set_params(const brim::data_wrappers::v2::Metadata& params);
    // The reason names the refused key and value ("max_reads_queued 0 refused: ...").
    [[nodiscard]] Result set_params(const brim::data_wrappers::v2::Metadata& params, std::string& reason);
    // Smaller blocks cost more in message overhead than they carry; larger ones would not fit in
    // one message with their metadata.
    static constexpr uint64_t MIN_BLOCK_SIZE = 1000;
    static constexpr uint64_t MAX_BLOCK_SIZE = uint64_t{1} << 28;
    // HIGH_PRIORITY, MEDIUM_PRIORITY (the default) or LOW_PRIORITY: the priority of the
    // connection and of every read passed through it. failed for any other value.
    [[nodiscard]] Result set_priority(Read::Priority priority);
    [[nodiscard]] Result set_priority(Read::Priority priority, std::string& reason);
    // Run once at the start of each connection's worker thread; null for none.
    [[nodiscard]] Result set_callback_function(ThreadStartCallback callback);
    // Takes effect at the next connect; an empty handler removes it.
    [[nodiscard]] Result set_state_change_handler(StateChangeHandler handler);

    // Connects and returns once connected (success) or given up: attempts that time out are
    // repeated for "reconnect_timeout" seconds. failed in the error status (disconnect first)
    // and while the client is being destroyed, already_connected in any other status but
    // disconnected and while another connect sets its connection up. A failed attempt gives the
    // Result of its error (timed_out, bad_request, bad_reply, invalid_response,
    // basecall_config_unavailable, barcode_kit_unavailable, align_index_unavailable,
    // bed_file_unavailable, invalid_aligner_options, file_load_timeout or failed: also for an
    // address the client cannot connect to) and leaves the status error, with
    // get_error_message saying why. Throws std::runtime_error when "align_ref" or "bed_file" is
    // a relative path that does not exist.
    [[nodiscard]] Result connect();
    // Given up, the attempt is stopped, the status left disconnected and failed returned; a
    // connection made meanwhile ends without waiting for the reply to DISCONNECT.
    [[nodiscard]] Result connect(const GiveUpCheck& give_up);
    // The answer is that of this call's own attempt, as it ended, also when a state handler has
    // disconnected or replaced the connection since. The reason of a result but success is the
    // attempt's error ("[<error name>] <message>", as get_error_message gives it while it
    // lasts), why the call was refused, or that the attempt was stopped before it connected.
    [[nodiscard]] Result connect(const GiveUpCheck& give_up, std::string& reason);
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
    // The reason of failed or not_ready gives the connection's error, if any, and how many reads
    // came back without results, why (lost by the server, given up after repeated server
    // failures, still held when the connection ended) and which: the first ten by tag and read id.
    // An empty check never gives up.
    [[nodiscard]] Result finish(uint64_t timeout_s, const GiveUpCheck& give_up, std::string& reason);
    // No more reads will come; the server is told once the queued reads have gone.
    void no_more_data();

    // Checks the read, adds "strand_id" (its read id) and "duration" (its number of samples),
    // gives it this client's priority and queues it, waiting up to `timeout_ms` for room (0: the
    // "pass_read_timeout" parameter). success: the read has been emptied into the client.
    // bad_read: the read fails the check (validate_read), or cannot be turned into messages (a
    // key of the wrong type), or its read tag is in use: a read passed with that tag, a read of
    // fewer than 100 samples included, has not been collected through get_completed_reads yet,
    // also when it was passed before a disconnect and connect. With the warning flag the reason
    // is logged. Every result but success leaves the read with the caller; only the additions may
    // have been made.
    [[nodiscard]] PassReadResult pass_read(Read& read, uint32_t timeout_ms);
    [[nodiscard]] PassReadResult pass_read(Read& read, uint32_t timeout_ms, std::string& reason);
    // The same for a list, all or nothing: on success `reads` is empty; on any other result,
    // and when an exception leaves, it holds every read, in order. The reads checked before a
    // refused one carry the additions. Two reads of the list under one tag make it a bad_read.
    [[nodiscard]] PassReadResult pass_reads(std::vector<Read>& reads, uint32_t timeout_ms);
    // A reason from the read check begins with the refused read's index and tag: "read 2 (tag 7): ".
    [[nodiscard]] PassReadResult pass_reads(std::vector<Read>& reads, uint32_t timeout_ms, std::string& reason);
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
    // The read check of pass_read, without passing the read; `message` receives the reason. It
    // asks for the raw_data data set and the metadata keys "read_id", "daq_offset",
    // "daq_scaling", "sampling_rate" and "start_time" (on a duplex configuration "channel", "mux"
    // and "run_id" too). The read id must be text that can name the read's SAM line: 1 to 254
    // bytes, no control character (tab, line breaks and the rest below 0x20, and 0x7f), not
    // beginning with '@', which would make the line read as a header line. Spaces, '*', '@' further
    // on and bytes above 0x7f (UTF-8) are taken, since SAM readers give them back unchanged; some
    // tools that turn SAM into other formats cut a name at its first space.
    [[nodiscard]] bool validate_read(const Read& read, std::string& message) const;
    // Whether pass_read would refuse the tag as in use (not yet collected, a part of a split read
    // included); false before the first connect. For callers that spread tags over clients.
    [[nodiscard]] bool read_tag_in_use(uint64_t read_tag) const;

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
