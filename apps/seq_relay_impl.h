#pragma once
// SeqRelayImpl: the work behind the exported client SeqRelay, which forwards every operation
// here. Internal to the library. It holds the parameters, builds the connection info, makes a
// new engine (seq_relay::Client) for every connect, checks and prepares reads for the engine,
// regroups completed reads and converts the engine's codes into the exported ones. It is the
// state provider "SeqRelay" from construction until the start of destruction.
//
// Threads and locks, as SeqRelay documents them to its callers:
// - m_mutex guards the engine pointer and the two flags of connect. Every operation copies the
//   pointer under it and calls the engine after releasing it, so that a concurrent connect never
//   destroys an engine under a running call. connect calls engines under it, to hand the
//   uncollected reads of an ended engine to the next before that one is seen (an ended engine
//   waits for nothing), and so do the two questions about those reads, read_tag_in_use and
//   num_completed_reads, which wait only for the read buffer's lock: asked after the lock, the
//   replaced engine would answer for reads it no longer has.
// - Engines are destroyed only by m_engines, on its own thread (or the destructor's), with no
//   lock of this class held: the state handler may call back in, connect included, from any
//   engine's notifier, also while the destructor runs, and no call but the destructor waits
//   for a handler call.
// - m_settings_mutex guards the settings and the state handler against the threads that read
//   them while they are written (a state report, a notification of an ending engine). It is
//   never held while the engine is called or a handler runs. The values pass_read reads are
//   atomics, so passing reads takes neither settings lock.
// - The registry of state providers holds its own lock while report_state runs, and
//   report_state takes each of the two mutexes briefly; nothing here asks for a state report
//   while holding either of them.

#include "apps/connected_server_info.h"
#include "apps/engine_keeper.h"
#include "apps/read.h"
#include "apps/result_codes.h"
#include "common/state_context.h"
#include "common/state_logger.h"
#include "common/trace.h"
#include "data_wrappers/metadata.h"
#include "interfaces/read_holder.h"
#include "seq_relay/client.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace apps {

class SeqRelayImpl : public common::diagnostics::state::StateProvider,
                     common::diagnostics::tracing::TraceDomainHelper<SeqRelayImpl> {
public:
    using ThreadStartCallback = void (*)();
    using StateChangeHandler = std::function<void(ConnectionStatus, ConnectionStatus, std::string)>;
    using GiveUpCheck = std::function<bool()>;

    // The defaults of a new client.
    static constexpr int DEFAULT_PRIORITY = Read::MEDIUM_PRIORITY;
    static constexpr uint32_t DEFAULT_CONNECTION_TIMEOUT_MS = 15000;
    static constexpr uint32_t DEFAULT_QUERY_TIMEOUT_MS = 2000;
    static constexpr uint32_t DEFAULT_FILE_LOAD_TIMEOUT_S = 180;
    static constexpr uint32_t DEFAULT_PASS_READ_TIMEOUT_MS = 0;
    static constexpr uint32_t DEFAULT_RECONNECT_TIMEOUT_S = 300;
    static constexpr uint64_t DEFAULT_BLOCK_SIZE = 256000;
    static constexpr uint64_t DEFAULT_MAX_READS_QUEUED = 20;
    static constexpr uint64_t DEFAULT_MAX_SERVER_READ_FAILURES = 10;

    // Traces the address and registers as the state provider "SeqRelay".
    SeqRelayImpl(std::string address, std::string config, bool warn_on_invalid_reads);
    // Ends the registration first, so that no state report sees a client being destroyed, then
    // refuses every later connect, stops the engine and destroys every engine (joining their
    // threads, and so waiting for the handler calls in progress) while every member is still in
    // place. Not from this client's state handler.
    ~SeqRelayImpl() override;
    SeqRelayImpl(const SeqRelayImpl&) = delete;
    SeqRelayImpl& operator=(const SeqRelayImpl&) = delete;

    // The process-wide trace folder, before any client's set_params has initialised tracing.
    static void use_trace_output_folder(std::string folder);

    // Every call that answers with a code takes a `reason`, which receives why on any result but
    // success and is left as it was on success; SeqRelay's overloads without one pass a spare.
    [[nodiscard]] Result set_params(const brim::data_wrappers::v2::Metadata& params, std::string& reason);
    [[nodiscard]] Result set_priority(Read::Priority priority, std::string& reason);
    [[nodiscard]] Result set_callback_function(ThreadStartCallback callback);
    [[nodiscard]] Result set_state_change_handler(StateChangeHandler handler);

    // An empty check never gives up.
    [[nodiscard]] Result connect(const GiveUpCheck& give_up, std::string& reason);
    [[nodiscard]] Result disconnect(const GiveUpCheck& give_up);
    [[nodiscard]] Result finish(uint64_t timeout_s, const GiveUpCheck& give_up, std::string& reason);
    void no_more_data();

    // As SeqRelay's, on the read records themselves. pass_reads leaves in `reads` what the engine
    // did not take, in order.
    [[nodiscard]] PassReadResult pass_read(interfaces::ReadHolder& read, uint32_t timeout_ms, std::string& reason);
    [[nodiscard]] PassReadResult pass_reads(interfaces::ReadList& reads, uint32_t timeout_ms, std::string& reason);
    void get_completed_reads(std::vector<std::vector<Read>>& out);

    [[nodiscard]] ConnectionStatus get_status() const;
    [[nodiscard]] std::string get_error_message() const;
    [[nodiscard]] std::string get_internal_state() const;
    [[nodiscard]] Result get_basecalling_config(brim::data_wrappers::v2::Metadata& out);
    [[nodiscard]] Result get_alignment_sam_header(std::string& out);
    [[nodiscard]] Result get_connected_server_info(ConnectedServerInfo& out);
    [[nodiscard]] size_t num_completed_reads() const;
    [[nodiscard]] size_t num_buffered_samples() const;
    [[nodiscard]] bool validate_read(const interfaces::ReadHolder& read, std::string& message) const;
    [[nodiscard]] bool read_tag_in_use(uint64_t read_tag) const;

    // "status", "priority", the connection settings, then the section "Client" with the
    // engine's report, or "client": "null" before the first connect.
    void report_state(common::diagnostics::state::StateLogger& logger) const override;

private:
    // The current engine, or null before the first connect.
    [[nodiscard]] std::shared_ptr<seq_relay::Client> client() const;
    // What connect answers without making an engine, with its reason, or success when it may
    // make one. m_mutex is held.
    [[nodiscard]] Result connect_refusal(std::string& reason) const;
    // The connect that made `engine` has seen it start (or fail to): from now on its status
    // alone says whether it may be replaced.
    void mark_started(const std::shared_ptr<seq_relay::Client>& engine);
    // On the engine's notifier thread.
    void notify_state_change(seq_relay::ClientStatus old_status,
                             const std::shared_ptr<seq_relay::ClientConnectionStateSnapshot>& snapshot) const;
    // The read check with the connection's duplex flag, then the additions pass_read makes.
    // False, leaving the read as it was, `reason` saying why and logging it when asked to, for a
    // bad read.
    [[nodiscard]] bool prepare_read(interfaces::ReadHolder& read, const char* function, std::string& reason) const;
    // The engine's queueing call. What it throws about the reads (it throws before taking any)
    // makes them a bad read, with its text as the reason; a failure to allocate or lock passes.
    template <typename Queue>
    [[nodiscard]] PassReadResult queue_in_engine(const char* function, std::string& reason, Queue&& queue) const;
    // Why a finish did not succeed: the connection's error, and the reads that came back without
    // results.
    [[nodiscard]] static std::string unfinished_reason(const seq_relay::Client& engine);
    // Logs a refused read when the client was made to warn.
    void warn_bad_read(const std::string& message, const char* function) const;
    // `timeout_ms`, or the pass_read_timeout parameter for 0.
    [[nodiscard]] uint32_t pass_read_wait(uint32_t timeout_ms) const;

    common::diagnostics::state::context::RegisteredProviderToken m_provider_token;
    EngineKeeper m_engines;
    mutable std::mutex m_mutex;
    // Set by the destructor: connect refuses from then on.
    bool m_closing = false;
    // False while the connect that made the current engine sets it up, until its worker has
    // ended: it cannot be replaced before then, or the reads handed over to it would be lost and
    // that connect would fail without a reason.
    bool m_client_started = false;
    mutable std::mutex m_settings_mutex;
    std::atomic<int> m_priority{DEFAULT_PRIORITY};
    uint32_t m_connection_timeout_ms = DEFAULT_CONNECTION_TIMEOUT_MS;
    const std::string m_address;
    const std::string m_model_set;
    std::string m_barcode_kits;
    std::string m_align_index_file;
    std::string m_bed_file;
    std::string m_minimap2_opt_string;
    std::string m_client_name;
    uint32_t m_timeout = DEFAULT_QUERY_TIMEOUT_MS;
    uint32_t m_server_file_load_timeout = DEFAULT_FILE_LOAD_TIMEOUT_S;
    std::atomic<uint32_t> m_pass_read_timeout{DEFAULT_PASS_READ_TIMEOUT_MS};
    uint32_t m_reconnect_timeout = DEFAULT_RECONNECT_TIMEOUT_S;
    uint64_t m_block_size = DEFAULT_BLOCK_SIZE;
    uint64_t m_max_reads_queued = DEFAULT_MAX_READS_QUEUED;
    uint64_t m_max_server_read_failures = DEFAULT_MAX_SERVER_READ_FAILURES;
    bool m_enable_moves = false;
    // Taken from the server's configuration at each successful connect.
    std::atomic<bool> m_duplex{false};
    bool m_pair_by_channel = false;
    const bool m_warn_on_invalid_reads;
    ThreadStartCallback m_thread_start_callback = nullptr;
    StateChangeHandler m_state_change_handler;
    std::shared_ptr<seq_relay::Client> m_client;
    brim::data_wrappers::v2::Metadata m_params;
};

}  // namespace apps
