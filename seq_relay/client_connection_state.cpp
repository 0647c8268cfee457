/*
 * Checks each status change against a table of allowed edges, stores it beside the error that
 * belongs to it and posts a notification, all inside one locked section. The setters first set or
 * clear the error and then call update_status, which tests the move, records it and, when a
 * handler is registered, queues a snapshot of the new state. The notifier thread later runs
 * notify, which calls the handler after that lock has been let go.
 */
#include "seq_relay/client_connection_state.h"

#include "common/contract.h"
#include "common/logger.h"
#include "common/thread_exit.h"

#include <exception>
#include <stdexcept>

namespace seq_relay {

// Forward moves go one step at a time, so a connection without a bed file still has to pass
// through loading_bed_file. Each status from preparing_connection to connected may also fall back
// to preparing_connection, which is how another attempt begins. From error the one way out is
// disconnected, so a second error cannot be set on top of the first.
const std::map<ClientStatus, std::set<ClientStatus>> state_machine = {
        {ClientStatus::disconnected, {ClientStatus::preparing_connection}},
        {ClientStatus::preparing_connection,
         {ClientStatus::disconnected, ClientStatus::preparing_connection, ClientStatus::loading_config,
          ClientStatus::error}},
        {ClientStatus::loading_config,
         {ClientStatus::disconnected, ClientStatus::preparing_connection, ClientStatus::loading_alignment_index,
          ClientStatus::error}},
        {ClientStatus::loading_alignment_index,
         {ClientStatus::disconnected, ClientStatus::preparing_connection, ClientStatus::loading_bed_file,
          ClientStatus::error}},
        {ClientStatus::loading_bed_file,
         {ClientStatus::disconnected, ClientStatus::preparing_connection, ClientStatus::connecting,
          ClientStatus::error}},
        {ClientStatus::connecting,
         {ClientStatus::disconnected, ClientStatus::preparing_connection, ClientStatus::connected,
          ClientStatus::error}},
        {ClientStatus::connected, {ClientStatus::disconnected, ClientStatus::preparing_connection, ClientStatus::error}},
        {ClientStatus::error, {ClientStatus::disconnected}},
};

namespace {

const std::string NOTIFIER_NAME = "conn_state_ntfy";
const std::string HANDLER_FAILURE = "Exception thrown in external client state change handler: ";

bool transition_allowed(ClientStatus from, ClientStatus to) {
    const auto allowed = state_machine.find(from);
    return allowed != state_machine.end() && allowed->second.count(to) > 0;
}

}  // namespace

ClientConnectionState::ClientConnectionState()
    : m_notifier(NOTIFIER_NAME, [](const std::exception& error) {
          // Notifications catch what their handler throws, so only a failure of the notifier's
          // own machinery arrives here; it is reported, not allowed to end the process.
          SR_LOG_ERROR << HANDLER_FAILURE << error.what();
      }) {
    auto trace = create_trace("ClientConnectionState");
    trace.message(to_string(ClientStatus::disconnected));
}

void ClientConnectionState::register_change_handler(ChangeHandler handler) {
    auto trace = create_trace("register_change_handler");
    const std::lock_guard lock(m_mutex);
    // notify calls the handler without taking the lock, so the handler must not change once
    // notifications may be running.
    SR_CONTRACT_CHECK_AT(!m_change_handler, "A connection state change handler may only be registered once.", 103);
    m_change_handler = std::move(handler);
}

void ClientConnectionState::set_status(ClientStatus next_status) {
    SR_CONTRACT_CHECK_AT(next_status != ClientStatus::error, "set_status cannot be used to set an error state", 109);
    const std::lock_guard lock(m_mutex);
    // Cleared before update_status, because the snapshot taken there copies the error and would
    // otherwise carry the old one.
    m_error_state = ErrorState{};
    update_status(next_status);
}

bool ClientConnectionState::set_status_if(ClientStatus expected, ClientStatus next_status) {
    SR_CONTRACT_CHECK_AT(next_status != ClientStatus::error, "set_status_if cannot be used to set an error state",
                         117);
    const std::lock_guard lock(m_mutex);
    // The comparison and the move share one lock, so no other thread can change the status in
    // between. On a mismatch the error stays as it was and nothing is posted.
    if (m_status != expected) {
        return false;
    }
    m_error_state = ErrorState{};
    update_status(next_status);
    return true;
}

void ClientConnectionState::set_error(const ErrorState& error_state) {
    write_trace("set_error", to_string(error_state));
    const std::lock_guard lock(m_mutex);
    m_error_state = error_state;
    update_status(ClientStatus::error);
}

ClientStatus ClientConnectionState::get_status() const {
    const std::lock_guard lock(m_mutex);
    return m_status;
}

ErrorState ClientConnectionState::get_error_state() const {
    const std::lock_guard lock(m_mutex);
    return m_error_state;
}

std::shared_ptr<ClientConnectionStateSnapshot> ClientConnectionState::create_snapshot() const {
    // One lock covers both values, so they belong to the same moment; get_status followed by
    // get_error_state may straddle a change.
    const std::lock_guard lock(m_mutex);
    return std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
}

void ClientConnectionState::update_status(ClientStatus next_status) {
    // A move to the same status is allowed only for preparing_connection, and it is recorded and
    // notified like any other.
    if (!transition_allowed(m_status, next_status)) [[unlikely]] {
        common::contract::detail::contract_failed("state_machine[m_status].count(next_status) > 0",
                                                  transition_description(m_status, next_status),
                                                  common::contract::detail::source_path(__FILE__), 153);
    }
    write_trace("update_status", to_string(next_status));
    const ClientStatus old_status = m_status;
    m_status = next_status;
    // Changes made before a handler is registered are not kept for it.
    if (!m_change_handler) {
        return;
    }
    // Taken now and not in notify, since the status may have moved on by the time the notifier
    // thread gets there.
    std::shared_ptr<ClientConnectionStateSnapshot> snapshot =
            std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
    // Posted under the lock, so notifications queue in the order of the changes.
    m_notifier.send([this, old_status, snapshot = std::move(snapshot)] { notify(old_status, snapshot); });
}

void ClientConnectionState::notify(ClientStatus old_status,
                                   const std::shared_ptr<ClientConnectionStateSnapshot>& snapshot) const {
    write_trace("state_change_notifier", to_string(old_status) + " to " + to_string(snapshot->get_status()));
    // A failing handler is the caller's fault, not a reason to end the process or to silence
    // the notifications after it.
    try {
        m_change_handler(old_status, snapshot);
    } catch (const common::ThreadExit&) {
        // Caught ahead of the other clauses so that the last one does not swallow it and log it as
        // a handler failure.
        throw;
    } catch (const std::exception& error) {
        write_trace("operator()_exception_handler", error.what());
        SR_LOG_ERROR << HANDLER_FAILURE << error.what();
    } catch (...) {
        const std::string text = "Unhandled error thrown in thread: " + NOTIFIER_NAME;
        write_trace("operator()_exception_handler", text);
        SR_LOG_ERROR << HANDLER_FAILURE << text;
    }
}

}  // namespace seq_relay
