/*
 * Implements the client on top of a connection engine, of which connect makes a new one each time.
 * Settings gather under m_settings_mutex while the status is disconnected; connect copies them,
 * swaps its engine in under m_mutex and then waits for the connection with neither lock held.
 * Other calls typically take a shared pointer to the current engine, which keeps it alive for them
 * even if a connect replaces it meanwhile. Reads are checked and given extra metadata before they
 * are queued, and come back grouped by tag. State changes arrive on a notifier thread and go on to
 * the caller's handler.
 */
#include "apps/seq_relay_impl.h"

#include "apps/connection_status_conversion.h"
#include "apps/read_check.h"
#include "apps/seq_relay.h"
#include "common/io_utils.h"
#include "common/logger.h"
#include "common/state_formatter.h"
#include "common/trace_context_builder.h"
#include "data_wrappers/metadata_lookup.h"
#include "ipc_tools/connection_info.h"

#include <chrono>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace apps {

namespace {

using brim::data_wrappers::v2::Metadata;
using seq_relay::ClientStatus;

// The tracing set-up is process-wide and its setters are not locked; clients on different
// threads take turns.
std::mutex g_trace_setup_mutex;

// Passed down to warn_bad_read, so that a refused read is logged under the call it came through
// and not under the helper that found it.
const char* const PASS_READ_FUNCTION = "apps::PassReadResult apps::SeqRelayImpl::pass_read(interfaces::ReadHolder&, uint32_t)";
const char* const PASS_READS_FUNCTION =
        "apps::PassReadResult apps::SeqRelayImpl::pass_reads(interfaces::ReadList&, uint32_t)";

// Stores the parameter when it is present with exactly this type.
template <typename T>
void take_param(const Metadata& params, const char* key, T& setting) {
    if (const T* value = brim::data_wrappers::v2::find_value<T>(params, key)) {
        setting = *value;
    }
}

// Chosen for atomic settings as the more specialised overload; the one above would search for a
// value whose type is itself atomic and never match a plain number.
template <typename T>
void take_param(const Metadata& params, const char* key, std::atomic<T>& setting) {
    if (const T* value = brim::data_wrappers::v2::find_value<T>(params, key)) {
        setting = *value;
    }
}

// Why a setting cannot be taken, or nothing. Each of these would stop every read or exchange.
std::string refused_setting(const Metadata& params) {
    using brim::data_wrappers::v2::find_value;
    // A missing key, or one of another type, gives null and passes, just as take_param leaves it
    // alone. Only the first setting that fails is reported.
    if (const auto* query_timeout = find_value<uint32_t>(params, "query_timeout");
        query_timeout != nullptr && *query_timeout == 0) {
        return "query_timeout 0 refused: every exchange with the server would time out at once.";
    }
    // Both limits belong to the range: 1000 is taken, 999 is refused.
    if (const auto* block_size = find_value<uint64_t>(params, "max_message_size");
        block_size != nullptr && (*block_size < SeqRelay::MIN_BLOCK_SIZE || *block_size > SeqRelay::MAX_BLOCK_SIZE)) {
        return "max_message_size " + std::to_string(*block_size) + " refused: a block holds from " +
               std::to_string(SeqRelay::MIN_BLOCK_SIZE) + " to " + std::to_string(SeqRelay::MAX_BLOCK_SIZE) +
               " samples.";
    }
    if (const auto* queued = find_value<uint64_t>(params, "max_reads_queued"); queued != nullptr && *queued == 0) {
        return "max_reads_queued 0 refused: no read could ever be queued.";
    }
    // The empty string tells set_params that nothing is refused.
    return {};
}

const char* const SETTINGS_WHILE_DISCONNECTED = "settings change only while the client is disconnected.";
const char* const NOT_CONNECTED = "the client is not connected.";
const char* const STOPPED_BEFORE_CONNECTED =
        "the connection was stopped before it was made (a disconnect, a given-up wait or the client's destruction).";
const char* const NOT_ACCEPTING_READS =
        "the client takes no reads: it is not connected, finishing, or its connection has ended.";

// An enum variable can hold a number that no enumerator has, for instance after a cast from an
// integer, so the value is compared with each one.
bool is_valid_priority(Read::Priority priority) {
    return priority == Read::HIGH_PRIORITY || priority == Read::MEDIUM_PRIORITY || priority == Read::LOW_PRIORITY;
}

// What the engine needs to start a connection, copied out of the settings under their lock.
struct ConnectSettings {
    ipc_tools::ConnectionInfo info;
    uint32_t query_timeout_ms = 0;
    uint32_t file_load_timeout_s = 0;
    uint32_t reconnect_timeout_s = 0;
    uint64_t block_size = 0;
    uint64_t max_reads_queued = 0;
    uint64_t max_server_read_failures = 0;
    bool enable_moves = false;
    SeqRelayImpl::ThreadStartCallback callback = nullptr;
    // Records only whether a handler was set; notify_state_change fetches the handler itself at
    // each change.
    bool with_handler = false;
};

}  // namespace

// Registration comes last, because a report may be asked for from another thread as soon as it is
// made, and the report reads the members. The trace uses m_address since the argument has been
// moved from.
SeqRelayImpl::SeqRelayImpl(std::string address, std::string config, bool warn_on_invalid_reads)
    : m_address(std::move(address)), m_model_set(std::move(config)), m_warn_on_invalid_reads(warn_on_invalid_reads) {
    auto trace = create_trace("SeqRelayImpl");
    trace.message("address: " + m_address);
    m_provider_token = common::diagnostics::state::context::register_provider(this, "SeqRelay");
}

// Takes the client down in a fixed order: no more reports, no more connects, the last engine
// stopped, then every engine destroyed. The change handler that connect registers holds a bare
// pointer to this object, so no engine may outlive it.
SeqRelayImpl::~SeqRelayImpl() {
    {
        auto trace = create_trace("~SeqRelayImpl");
    }
    // A report already running finishes before the registration ends; none starts after it.
    m_provider_token = {};
    std::shared_ptr<seq_relay::Client> engine;
    {
        const std::lock_guard lock(m_mutex);
        // From here on a state handler's connect is refused, so no engine comes after this one.
        m_closing = true;
        // With m_client moved out, client() returns null and a handler still running sees the
        // status disconnected. The stop below is asked for outside the lock, because that
        // handler's own calls need m_mutex.
        engine = std::move(m_client);
    }
    // A state handler may be waiting in it (in connect, for a whole reconnect window): stopped
    // first, it lets go soon.
    if (engine) {
        engine->request_stop();
    }
    // Every engine is destroyed, this last one on this thread unless a handler still holds it,
    // and with them every notifier that could call the handler, before any member goes.
    m_engines.destroy_all(std::move(engine));
}

// Static, because the folder belongs to the process. It has to be set before the first set_params
// that gets as far as initialising the tracing.
void SeqRelayImpl::use_trace_output_folder(std::string folder) {
    const std::lock_guard lock(g_trace_setup_mutex);
    common::diagnostics::tracing::context().using_trace_output_folder(std::move(folder));
}

// Checks before it stores: a wrong status or a refused value returns before any member changes, so
// the earlier settings stay whole. The next connect carries the stored values to the engine, while
// pass_read_timeout is read afresh at each pass.
Result SeqRelayImpl::set_params(const Metadata& params, std::string& reason) {
    auto trace = create_trace("set_params");
    // Traced ahead of the checks, so a refused call leaves its parameters in the trace too.
    for (const auto& key : params.get_keys()) {
        trace.message([&params, &key] { return key.name + ": " + params.get_as_string(key.name); });
    }
    if (get_status() != ConnectionStatus::disconnected) {
        reason = SETTINGS_WHILE_DISCONNECTED;
        return Result::already_connected;
    }
    if (std::string refusal = refused_setting(params); !refusal.empty()) {
        trace.message(refusal);
        SR_LOG_WARNING << refusal;
        reason = std::move(refusal);
        return Result::failed;
    }

    // Held to the end, so that connect and report_state see the parameters of one call together.
    // The trace lock is taken inside this one; use_trace_output_folder takes it alone, so the two
    // cannot block each other in a circle.
    const std::lock_guard lock(m_settings_mutex);
    // Taken first, since the name becomes the trace-file id just below.
    take_param(params, "client_name", m_client_name);
    {
        // The first client to get here fixes the trace-file id and folder for the process.
        const std::lock_guard trace_lock(g_trace_setup_mutex);
        auto& tracing = common::diagnostics::tracing::context();
        tracing.with_trace_file_unique_id(m_client_name);
        tracing.initialise();
    }
    take_param(params, "query_timeout", m_timeout);
    take_param(params, "server_file_load_timeout", m_server_file_load_timeout);
    // This setting is atomic, because pass_read_wait reads it without m_settings_mutex.
    take_param(params, "pass_read_timeout", m_pass_read_timeout);
    take_param(params, "connection_timeout", m_connection_timeout_ms);
    take_param(params, "reconnect_timeout", m_reconnect_timeout);
    take_param(params, "max_message_size", m_block_size);
    take_param(params, "max_reads_queued", m_max_reads_queued);
    take_param(params, "barcode_kits", m_barcode_kits);
    take_param(params, "align_ref", m_align_index_file);
    take_param(params, "bed_file", m_bed_file);
    take_param(params, "minimap_opt_string", m_minimap2_opt_string);
    take_param(params, "pair_by_channel", m_pair_by_channel);
    take_param(params, "max_server_read_failures", m_max_server_read_failures);
    take_param(params, "move_enabled", m_enable_moves);
    // The whole set is kept beside the members, including keys that have no member of their own,
    // because connect hands it on as the client options.
    m_params.merge(params);
    return Result::success;
}

// Stores into an atomic without m_settings_mutex, as the threads that pass and collect reads load
// the priority without that lock. It reaches the server with the next connect, and each read
// through prepare_read.
Result SeqRelayImpl::set_priority(Read::Priority priority, std::string& reason) {
    write_trace("set_priority", std::to_string(static_cast<int>(priority)));
    if (get_status() != ConnectionStatus::disconnected) {
        reason = SETTINGS_WHILE_DISCONNECTED;
        return Result::already_connected;
    }
    // The server knows only these three.
    if (!is_valid_priority(priority)) {
        reason = "priority " + std::to_string(static_cast<int>(priority)) +
                 " refused: the server knows only HIGH_PRIORITY, MEDIUM_PRIORITY and LOW_PRIORITY.";
        return Result::failed;
    }
    m_priority = priority;
    return Result::success;
}

// An engine receives the callback in its constructor, so what is set here counts from the next
// connect on; null simply travels along as no callback.
Result SeqRelayImpl::set_callback_function(ThreadStartCallback callback) {
    auto trace = create_trace("set_callback_function");
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    const std::lock_guard lock(m_settings_mutex);
    m_thread_start_callback = callback;
    return Result::success;
}

Result SeqRelayImpl::set_state_change_handler(StateChangeHandler handler) {
    write_trace("set_state_change_handler", "state change handler registered");
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    // Declared outside the locked block so that the old handler's destructor, which may run the
    // caller's code, finds m_settings_mutex free.
    StateChangeHandler previous;
    {
        const std::lock_guard lock(m_settings_mutex);
        previous = std::exchange(m_state_change_handler, std::move(handler));
    }
    // What the old handler holds is released outside the lock.
    return Result::success;
}

// Works in four stages: check that a connect is allowed, copy the settings, build an engine and
// swap it in, then run that engine's connect and translate its outcome. The check is made twice,
// because m_mutex is free while the settings are copied and the engine is built. The long wait
// happens without a lock, so that other threads and the state handler can use the client
// meanwhile.
Result SeqRelayImpl::connect(const GiveUpCheck& give_up, std::string& reason) {
    auto trace = create_trace("connect");
    {
        // An early refusal saves resolving paths and building an engine for nothing; the check
        // that decides is the second one, made under the same lock as the swap.
        const std::lock_guard lock(m_mutex);
        if (const Result refusal = connect_refusal(reason); refusal != Result::success) {
            return refusal;
        }
    }

    ConnectSettings settings;
    {
        const std::lock_guard lock(m_settings_mutex);
        auto& info = settings.info;
        info.config = m_model_set;
        info.client_name = m_client_name;
        info.barcode_kits = m_barcode_kits;
        // Both paths are resolved before m_params or m_client changes: if that throws, the client
        // is left as it was and connect can be called again.
        info.align_ref = common::make_canonical_path(m_align_index_file);
        info.minimap_opt_string = m_minimap2_opt_string;
        info.bed_file = common::make_canonical_path(m_bed_file);
        info.priority = m_priority;
        info.timeout_interval = m_connection_timeout_ms;
        // The options must name the same files as the fields of info, so the resolved path takes
        // the place of the one set_params merged in. An empty path adds no key, whereas
        // barcode_kits is inserted even when empty.
        if (!m_align_index_file.empty()) {
            m_params.insert("align_ref", info.align_ref);
        }
        if (!m_bed_file.empty()) {
            m_params.insert("bed_file", info.bed_file);
        }
        m_params.insert("barcode_kits", m_barcode_kits);
        // Copied after the inserts above; earlier, the options would still carry the unresolved
        // paths.
        info.options = m_params;
        settings.query_timeout_ms = m_timeout;
        settings.file_load_timeout_s = m_server_file_load_timeout;
        settings.reconnect_timeout_s = m_reconnect_timeout;
        settings.block_size = m_block_size;
        settings.max_reads_queued = m_max_reads_queued;
        settings.max_server_read_failures = m_max_server_read_failures;
        settings.enable_moves = m_enable_moves;
        settings.callback = m_thread_start_callback;
        settings.with_handler = static_cast<bool>(m_state_change_handler);
    }
    trace.message("connecting");

    // Built with both locks free and not yet connected, so it can simply be dropped if the second
    // check refuses.
    auto made = std::make_unique<seq_relay::Client>(settings.block_size, settings.max_reads_queued,
                                                    settings.max_server_read_failures, settings.enable_moves,
                                                    settings.callback);
    made->set_reconnect_timeout(std::chrono::seconds(settings.reconnect_timeout_s));
    if (settings.with_handler) {
        // Registered before the engine connects, so that its first change of status is reported
        // too. The captured pointer to this client stays valid because the destructor has every
        // engine destroyed before the members go.
        made->get_connection_state().register_change_handler(
                [this](ClientStatus old_status, std::shared_ptr<seq_relay::ClientConnectionStateSnapshot> snapshot) {
                    const EngineKeeper::NotifierScope scope(m_engines);
                    notify_state_change(old_status, snapshot);
                });
    }
    // Both pointers outlive the locked block: engine is needed for the connect below, and previous
    // must not release its engine while m_mutex is held.
    std::shared_ptr<seq_relay::Client> engine;
    std::shared_ptr<seq_relay::Client> previous;
    {
        const std::lock_guard lock(m_mutex);
        // Another connect may have come first, a state handler's on a notifier thread among them;
        // the engine made here has not started and goes unused.
        if (const Result refusal = connect_refusal(reason); refusal != Result::success) {
            return refusal;
        }
        engine = m_engines.share(std::move(made));
        if (m_client) {
            // Reads the caller has not collected yet, those handed back without results after an
            // error among them, outlive the engine this one replaces. Its worker has ended (the
            // status was disconnected), so joining it is at once and makes sure every read it held
            // is out. Handed over before the new engine is seen, under the lock that the calls
            // asking about them (read_tag_in_use, num_completed_reads) hold while they ask, the
            // reads and their tags in use never seem to be gone.
            m_client->disconnect();
            interfaces::ReadList uncollected;
            m_client->get_completed_reads(uncollected, static_cast<interfaces::ReadPriority>(m_priority.load()));
            engine->put_back_completed_reads(uncollected);
        }
        // From here on other calls see the new engine. As m_client_started goes back to false
        // under the same lock, a second connect is turned away until mark_started, unless this
        // engine has ended by then.
        previous = std::exchange(m_client, engine);
        m_client_started = false;
    }
    // Destroyed on the keeper's thread: a state handler may be waiting for a lock this thread holds.
    previous.reset();

    // The outcome as the engine's connect ended: a state handler may have disconnected it since.
    std::shared_ptr<seq_relay::ClientConnectionStateSnapshot> outcome;
    // This may last for the whole reconnect window. The local engine pointer keeps the object
    // alive even if a state handler's connect replaces it in m_client during the wait.
    try {
        outcome = engine->connect(m_address, settings.query_timeout_ms, settings.file_load_timeout_s,
                                  std::move(settings.info), give_up);
    } catch (...) {
        // Needed on this path as well: otherwise an engine that threw and does not count as ended
        // would have connect_refusal answer already_connected to later attempts.
        mark_started(engine);
        throw;
    }
    mark_started(engine);

    const ClientStatus status = outcome->get_status();
    const seq_relay::ErrorState& error = outcome->get_error_state();
    // Three ways on from here: success, an error status with its own text, or some other status,
    // which is reported as an attempt stopped before it connected.
    const Result result = connect_result(status, error.error);
    if (result == Result::success) {
        // Kept for check_read, which asks more metadata keys of a read on a duplex configuration.
        // A failed attempt leaves the value of the last successful one.
        m_duplex = engine->get_basecalling_config().duplex;
    } else if (status == ClientStatus::error) {
        reason = seq_relay::to_string(error);
    } else {
        reason = STOPPED_BEFORE_CONNECTED;
    }
    return result;
}

// Only a missing engine or the status disconnected counts as no connection; in the error status
// the engine is still stopped, which is the way back to a new connect. m_client is kept
// afterwards, so completed reads can still be collected. The engine's false means the wait was
// given up, hence not_ready.
Result SeqRelayImpl::disconnect(const GiveUpCheck& give_up) {
    auto trace = create_trace("disconnect");
    const auto engine = client();
    if (!engine || engine->get_connection_state().get_status() == ClientStatus::disconnected) {
        return Result::no_connection;
    }
    return engine->disconnect(give_up) ? Result::success : Result::not_ready;
}

// Sorts out the states in which waiting is pointless, then leaves the wait to the engine's
// finish_by. If that returns false, the cause is found afterwards: given up by the caller first,
// otherwise whatever the connection and its reads tell. The reason is written on each result but
// success.
Result SeqRelayImpl::finish(uint64_t timeout_s, const GiveUpCheck& give_up, std::string& reason) {
    auto trace = create_trace("finish");
    const auto engine = client();
    if (!engine) {
        reason = NOT_CONNECTED;
        return Result::no_connection;
    }
    const ClientStatus status = engine->get_connection_state().get_status();
    if (status == ClientStatus::disconnected) {
        reason = NOT_CONNECTED;
        return Result::no_connection;
    }
    if (status == ClientStatus::error) {
        reason = unfinished_reason(*engine);
        return Result::failed;
    }
    // finish_by returns false both for a wait given up and for one that ended otherwise; this flag
    // tells the two apart.
    bool given_up = false;
    // The single = is meant: the answer is stored in given_up and returned to the engine at once.
    const auto check = [&give_up, &given_up] { return given_up = give_up(); };
    // An empty give_up is passed on as an empty check, because wrapping it would make check call
    // an empty std::function, which throws.
    if (engine->finish_by(timeout_s, give_up ? GiveUpCheck(check) : GiveUpCheck())) {
        return Result::success;
    }
    if (given_up) {
        reason = "given up before every read was processed.";
        return Result::not_ready;
    }
    reason = unfinished_reason(*engine);
    // The status is read after the wait: disconnected gives not_ready, and whatever else it is by
    // now gives failed.
    return engine->get_connection_state().get_status() == ClientStatus::disconnected ? Result::not_ready
                                                                                      : Result::failed;
}

// Joins up to two parts with "; ": the connection's error and the reads that came back without
// results. With neither, a general sentence is returned, so the caller's reason is not left empty.
std::string SeqRelayImpl::unfinished_reason(const seq_relay::Client& engine) {
    std::string reason;
    // One snapshot supplies both the status and the error, so that the text belongs to the status
    // tested.
    const auto snapshot = engine.get_connection_state().create_snapshot();
    if (snapshot->get_status() == ClientStatus::error) {
        reason = "the connection ended in an error: " + seq_relay::to_string(snapshot->get_error_state());
    }
    if (const std::string lost = engine.get_read_buffer()->describe_reads_returned_without_results(); !lost.empty()) {
        reason += (reason.empty() ? "" : "; ") + lost;
    }
    return reason.empty() ? "not every read was processed." : reason;
}

// Without an engine there is nobody to tell, and the call does nothing; it is not remembered for a
// later connect.
void SeqRelayImpl::no_more_data() {
    auto trace = create_trace("no_more_data");
    if (const auto engine = client()) {
        engine->set_no_more_data();
    }
}

// Runs the queueing call that pass_read or pass_reads hands in and turns its outcome, exceptions
// included, into a result with a reason. Keeping this in one place makes single reads and lists
// answer alike. On success the reason is left as it was.
template <typename Queue>
PassReadResult SeqRelayImpl::queue_in_engine(const char* function, std::string& reason, Queue&& queue) const {
    PassReadResult result = PassReadResult::success;
    try {
        result = to_pass_read_result(queue());
    } catch (const std::bad_alloc&) {
        // Out of memory, like the system error below, says nothing about the read, so it goes on
        // to the caller. Both derive from std::exception and must be caught ahead of it, or they
        // would be reported as bad_read.
        throw;
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& error) {
        // The engine refuses a read it cannot turn into messages, before taking anything.
        warn_bad_read(error.what(), function);
        reason = error.what();
        return PassReadResult::bad_read;
    }
    if (result == PassReadResult::not_accepting_reads) {
        reason = NOT_ACCEPTING_READS;
    } else if (result == PassReadResult::queue_full) {
        reason = "no room in the queue within the wait.";
    }
    return result;
}

// The read is checked and completed first, then queued. A refusal by the queue therefore leaves it
// with the caller with strand_id, duration and priority already set; passing it again just goes
// through the same steps.
PassReadResult SeqRelayImpl::pass_read(interfaces::ReadHolder& read, uint32_t timeout_ms, std::string& reason) {
    const auto engine = client();
    if (!engine) {
        reason = NOT_ACCEPTING_READS;
        return PassReadResult::not_accepting_reads;
    }
    if (!prepare_read(read, PASS_READ_FUNCTION, reason)) {
        return PassReadResult::bad_read;
    }
    return queue_in_engine(PASS_READ_FUNCTION, reason,
                           [&] { return engine->pass_read(read, pass_read_wait(timeout_ms)); });
}

// Prepares every read before the engine sees the list, so one bad read keeps the whole list out of
// the queue. The reads ahead of it keep their additions, and those after it are not looked at.
PassReadResult SeqRelayImpl::pass_reads(interfaces::ReadList& reads, uint32_t timeout_ms, std::string& reason) {
    const auto engine = client();
    if (!engine) {
        reason = NOT_ACCEPTING_READS;
        return PassReadResult::not_accepting_reads;
    }
    size_t index = 0;
    for (auto& read : reads) {
        // The check writes into why, so that the position and tag can be put in front of it. The
        // index counts from 0: the third read is named as read 2.
        if (std::string why; !prepare_read(read, PASS_READS_FUNCTION, why)) {
            reason = "read " + std::to_string(index) + " (tag " + std::to_string(read.read_tag) + "): " + why;
            return PassReadResult::bad_read;
        }
        ++index;
    }
    return queue_in_engine(PASS_READS_FUNCTION, reason,
                           [&] { return engine->pass_reads(reads, pass_read_wait(timeout_ms)); });
}

// Moves the engine's completed reads into groups by tag, appended behind what out already holds.
// Without an engine out is left alone.
void SeqRelayImpl::get_completed_reads(std::vector<std::vector<Read>>& out) {
    const auto engine = client();
    if (!engine) {
        return;
    }
    interfaces::ReadList reads;
    engine->get_completed_reads(reads, static_cast<interfaces::ReadPriority>(m_priority.load()));
    // Groups in the order their first read came, so that callers see a stable order.
    std::unordered_map<uint64_t, size_t> group_of_tag;
    for (auto& holder : reads) {
        // out.size() is the index the next group will get. If out holds two groups and tags 7, 9,
        // 7 arrive, 7 gets index 2 and 9 gets 3; the second 7 finds its entry and joins group 2.
        const auto [group, added] = group_of_tag.try_emplace(holder.read_tag, out.size());
        if (added) {
            out.emplace_back();
        }
        Read read;
        read.get_readholder() = std::move(holder);
        out[group->second].push_back(std::move(read));
    }
}

// A client that has never connected has no engine and counts as disconnected, which is what lets
// the setters work before the first connect.
ConnectionStatus SeqRelayImpl::get_status() const {
    const auto engine = client();
    return engine ? to_connection_status(engine->get_connection_state().get_status()) : ConnectionStatus::disconnected;
}

std::string SeqRelayImpl::get_error_message() const {
    const auto engine = client();
    if (!engine) {
        return {};
    }
    // Status and error are taken from one snapshot; asked for separately, a change in between
    // could pair an error text with another status.
    const auto snapshot = engine->get_connection_state().create_snapshot();
    if (snapshot->get_status() != ClientStatus::error) {
        return {};
    }
    return seq_relay::to_string(snapshot->get_error_state());
}

// The request also comes back to this object through report_state, which takes m_mutex and
// m_settings_mutex, so neither may be held here.
std::string SeqRelayImpl::get_internal_state() const {
    auto trace = create_trace("get_internal_state");
    return common::diagnostics::state::context::request_state(common::diagnostics::state::JsonFormatter());
}

// Asks for an engine, not for a live connection: after a disconnect the engine is still there and
// answers. On no_connection out is not touched.
Result SeqRelayImpl::get_basecalling_config(Metadata& out) {
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    const interfaces::ConfigDetails details = engine->get_basecalling_config();
    out.insert("config_name", details.config_name);
    out.insert("model_version_id", details.model_version_id);
    out.insert<bool>("duplex", details.duplex);
    return Result::success;
}

Result SeqRelayImpl::get_alignment_sam_header(std::string& out) {
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    out = engine->get_alignment_sam_header();
    return Result::success;
}

// Like the configuration query, this depends on an engine being there and not on its status; out
// is filled only on success.
Result SeqRelayImpl::get_connected_server_info(ConnectedServerInfo& out) {
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    const ipc_tools::ConnectedInfo info = engine->get_connected_info();
    out.client_uid = info.client_uid;
    out.server_version = info.server_version;
    out.minimap_version = info.minimap_version;
    out.gpu_names = info.gpu_names;
    return Result::success;
}

size_t SeqRelayImpl::num_completed_reads() const {
    // Asked under the lock: an engine that connect has just replaced would count none of the
    // reads it handed over.
    const std::lock_guard lock(m_mutex);
    return m_client ? m_client->num_completed_reads() : 0;
}

// Unlike the completed reads, queued samples are not handed to a new engine at connect, so the
// engine can be asked outside the lock.
size_t SeqRelayImpl::num_buffered_samples() const {
    const auto engine = client();
    return engine ? engine->num_buffered_samples() : 0;
}

// Runs the same check as prepare_read but takes the read as const, so nothing is added to it.
// Which keys are required depends on the configuration of the last successful connect.
bool SeqRelayImpl::validate_read(const interfaces::ReadHolder& read, std::string& message) const {
    return check_read(read, m_duplex, message);
}

bool SeqRelayImpl::read_tag_in_use(uint64_t read_tag) const {
    // Asked under the lock: an engine that connect has just replaced would call a tag it handed
    // over free.
    const std::lock_guard lock(m_mutex);
    return m_client && m_client->read_tag_in_use(read_tag);
}

// Called when a state report is requested, on whatever thread that runs. It takes m_mutex inside
// get_status and client(), and m_settings_mutex only for the block between, so it never holds the
// two together. The status line and the engine's section may thus differ if a change falls in
// between.
void SeqRelayImpl::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("status", to_string(get_status()));
    logger.log("priority", static_cast<long>(m_priority.load()));
    {
        const std::lock_guard lock(m_settings_mutex);
        logger.log("m_connection_timeout_ms", static_cast<unsigned long>(m_connection_timeout_ms));
        logger.log("m_address", m_address);
        logger.log("m_model_set", m_model_set);
        logger.log("m_barcode_kits", m_barcode_kits);
        logger.log("m_align_index_file", m_align_index_file);
        logger.log("m_bed_file", m_bed_file);
        logger.log("m_minimap2_opt_string", m_minimap2_opt_string);
        logger.log("m_timeout", static_cast<unsigned long>(m_timeout));
        logger.log("m_server_file_load_timeout", static_cast<unsigned long>(m_server_file_load_timeout));
        logger.log("m_block_size", static_cast<unsigned long>(m_block_size));
        logger.log("m_max_reads_queued", static_cast<unsigned long>(m_max_reads_queued));
        logger.log("m_enable_moves", m_enable_moves);
        logger.log("m_pair_by_channel", m_pair_by_channel);
    }
    const auto section = logger.create_child_section("Client");
    if (const auto engine = client()) {
        engine->report_state(logger);
    } else {
        logger.log("client", std::string("null"));
    }
}

// Holds the lock just long enough to copy the pointer; the copy keeps the engine alive while the
// caller uses it. It may already have been replaced by then, so calls for which that matters ask
// m_client under the lock instead.
std::shared_ptr<seq_relay::Client> SeqRelayImpl::client() const {
    const std::lock_guard lock(m_mutex);
    return m_client;
}

// The caller must hold m_mutex, since m_closing, m_client and m_client_started are judged
// together. Success means that a connect may go ahead and leaves reason alone.
Result SeqRelayImpl::connect_refusal(std::string& reason) const {
    if (m_closing) {
        reason = "the client is being destroyed.";
        return Result::failed;
    }
    if (!m_client) {
        return Result::success;
    }
    // Until the connect that made it has seen it start, an engine may still be on its way out of
    // disconnected: replaced then, that connect would fail for no reason of its own.
    if (!m_client_started && !m_client->has_ended()) {
        reason = "another connect is setting its connection up.";
        return Result::already_connected;
    }
    // Only a disconnected engine may be replaced. One in the error status has to go through
    // disconnect first, and all others count as connected or on the way there.
    switch (m_client->get_connection_state().get_status()) {
    case ClientStatus::disconnected:
        return Result::success;
    case ClientStatus::error:
        reason = "the client is in the error state: disconnect first.";
        return Result::failed;
    default:
        reason = "the client is connected or connecting.";
        return Result::already_connected;
    }
}

// The comparison matters when another connect has replaced the engine in the meantime: the flag
// then speaks for the newer engine, which has to be marked by its own connect.
void SeqRelayImpl::mark_started(const std::shared_ptr<seq_relay::Client>& engine) {
    const std::lock_guard lock(m_mutex);
    if (m_client == engine) {
        m_client_started = true;
    }
}

// Runs on the notifier thread. The handler is copied under the lock and called outside it, so that
// it can call any setter or connect itself without finding m_settings_mutex taken by its own
// thread.
void SeqRelayImpl::notify_state_change(ClientStatus old_status,
                                       const std::shared_ptr<seq_relay::ClientConnectionStateSnapshot>& snapshot) const {
    const ConnectionStatus previous = to_connection_status(old_status);
    const ConnectionStatus current = to_connection_status(snapshot->get_status());
    std::string error_text = seq_relay::to_string(snapshot->get_error_state());
    StateChangeHandler handler;
    {
        const std::lock_guard lock(m_settings_mutex);
        handler = m_state_change_handler;
    }
    // connect registers for changes only when a handler is set, but it may have been removed
    // since.
    if (handler) {
        handler(previous, current, std::move(error_text));
    }
}

// Checks the read and, if it passes, adds what the engine expects. A read that fails is returned
// unaltered, with the reason logged when the warning flag is set and handed to the caller either
// way.
bool SeqRelayImpl::prepare_read(interfaces::ReadHolder& read, const char* function, std::string& reason) const {
    std::string message;
    if (!check_read(read, m_duplex, message)) {
        warn_bad_read(message, function);
        reason = std::move(message);
        return false;
    }
    // The check has made sure the read id is text.
    const std::string read_id = brim::data_wrappers::v2::required_value<std::string>(read.metadata, "read_id");
    // read_id is a copy, so inserting into the metadata it came from cannot disturb it.
    read.metadata.insert("strand_id", read_id);
    // The check has asked for raw_data, so at() finds it. A read of 4000 samples gets the duration
    // 4000.
    read.metadata.insert<uint64_t>("duration", read.datasets.at(dataset::raw_data).count);
    // Replaces whatever priority the read carried, so that it matches the client's.
    read.priority = static_cast<interfaces::ReadPriority>(m_priority.load());
    return true;
}

// The flag silences only the log; callers of this method put the same text in their reason
// regardless.
void SeqRelayImpl::warn_bad_read(const std::string& message, const char* function) const {
    if (m_warn_on_invalid_reads) {
        SR_LOG_AS(::common::logging::warning, ::common::logging::attributes::SeverityLevel::warning, function) << message;
    }
}

// Zero stands for the configured wait: 250 stays 250, while 0 becomes the pass_read_timeout
// parameter. If that is 0 as well, the engine is handed 0.
uint32_t SeqRelayImpl::pass_read_wait(uint32_t timeout_ms) const {
    return timeout_ms != 0 ? timeout_ms : m_pass_read_timeout.load();
}

}  // namespace apps
