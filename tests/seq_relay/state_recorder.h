#pragma once
// Test helper: a change handler that records every notification it receives (previous status,
// the snapshot's status and error, and the name of the thread it ran on), and lets a test wait
// for a number of them.

#include "seq_relay/client_connection_state.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct Notification {
    seq_relay::ClientStatus old_status;
    seq_relay::ClientStatus new_status;
    seq_relay::ErrorState error_state;
    std::string thread_name;
};

class StateRecorder {
public:
    seq_relay::ClientConnectionState::ChangeHandler handler() {
        return [this](seq_relay::ClientStatus old_status,
                      std::shared_ptr<seq_relay::ClientConnectionStateSnapshot> snapshot) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            const std::lock_guard lock(m_mutex);
            m_notifications.push_back({old_status, snapshot->get_status(), snapshot->get_error_state(), name});
            m_arrived.notify_all();
        };
    }

    // The notifications once at least `count` have arrived, or those there are after a wait that
    // only runs out when a test goes wrong, even on a busy machine.
    std::vector<Notification> wait_for(size_t count) {
        return wait_until([count](const std::vector<Notification>& seen) { return seen.size() >= count; });
    }

    // The notifications once `done` holds for them, or those there are after such a wait.
    template <typename Done>
    std::vector<Notification> wait_until(Done done) {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return done(m_notifications); });
        return m_notifications;
    }

    std::vector<Notification> notifications() {
        const std::lock_guard lock(m_mutex);
        return m_notifications;
    }

    // The new statuses, in order.
    std::vector<seq_relay::ClientStatus> statuses(size_t count) {
        std::vector<seq_relay::ClientStatus> result;
        for (const auto& notification : wait_for(count)) {
            result.push_back(notification.new_status);
        }
        return result;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Notification> m_notifications;
};

}  // namespace test_support
