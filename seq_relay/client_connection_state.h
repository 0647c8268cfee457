#pragma once
// Where one engine client stands in its connection life: its status, the error that ended the
// last connection and at most one change handler. Statuses move only along the edges of
// `state_machine`; every change is handed, in order, to the handler on the notifier thread
// "conn_state_ntfy", so the thread that changes the status never runs the handler. Any thread may
// call any member; one mutex guards status, error and the posting of notifications. The object
// owns its notifier and is neither copied nor moved.

#include "common/active_object.h"
#include "common/trace.h"
#include "seq_relay/connection_error.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace seq_relay {

// The allowed next statuses of every status.
extern const std::map<ClientStatus, std::set<ClientStatus>> state_machine;

// An immutable copy of a status and an error state, as a change handler receives it.
class ClientConnectionStateSnapshot {
public:
    [[nodiscard]] virtual const ClientStatus& get_status() const = 0;
    [[nodiscard]] virtual const ErrorState& get_error_state() const = 0;

protected:
    // Snapshots are only made by std::make_shared of the implementation, whose control block
    // destroys the right type.
    ~ClientConnectionStateSnapshot() = default;
};

class ClientConnectionStateSnapshotImpl final : public ClientConnectionStateSnapshot {
public:
    ClientConnectionStateSnapshotImpl(ClientStatus status, ErrorState error_state)
        : m_status(status), m_error_state(std::move(error_state)) {}

    [[nodiscard]] const ClientStatus& get_status() const override { return m_status; }
    [[nodiscard]] const ErrorState& get_error_state() const override { return m_error_state; }

private:
    const ClientStatus m_status;
    const ErrorState m_error_state;
};

class ClientConnectionState : common::diagnostics::tracing::TraceDomain<ClientConnectionState> {
public:
    // Called with the status before the change and a snapshot taken just after it.
    using ChangeHandler = std::function<void(ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>)>;

    ClientConnectionState();
    // The notifier is destroyed first: notifications already posted are still delivered.
    ~ClientConnectionState() = default;

    ClientConnectionState(const ClientConnectionState&) = delete;
    ClientConnectionState& operator=(const ClientConnectionState&) = delete;
    ClientConnectionState(ClientConnectionState&&) = delete;
    ClientConnectionState& operator=(ClientConnectionState&&) = delete;

    // Once, before the first status change (contract). The handler runs on the notifier thread
    // without the lock held, so it may call back into this object; an exception it throws is
    // logged on the error channel and the next notifications are still delivered.
    void register_change_handler(ChangeHandler handler);

    // Clears the error and moves to next_status, which must not be error (contract).
    void set_status(ClientStatus next_status);
    // The same, only when the status is `expected`; true when it moved.
    [[nodiscard]] bool set_status_if(ClientStatus expected, ClientStatus next_status);
    // Records the error and moves to the error status.
    void set_error(const ErrorState& error_state);

    [[nodiscard]] ClientStatus get_status() const;
    [[nodiscard]] ErrorState get_error_state() const;
    [[nodiscard]] std::shared_ptr<ClientConnectionStateSnapshot> create_snapshot() const;

private:
    // The transition check and the notification; m_mutex is held.
    void update_status(ClientStatus next_status);
    // Runs on the notifier thread.
    void notify(ClientStatus old_status, const std::shared_ptr<ClientConnectionStateSnapshot>& snapshot) const;

    mutable std::mutex m_mutex;
    ClientStatus m_status = ClientStatus::disconnected;
    ErrorState m_error_state;
    ChangeHandler m_change_handler;
    // Last member, so that it stops before the handler and the state go.
    common::ActiveObject m_notifier;
};

}  // namespace seq_relay
