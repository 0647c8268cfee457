#include "apps/engine_keeper.h"

#include "common/contract.h"
#include "common/thread_name.h"

#include <system_error>
#include <utility>

namespace apps {

namespace {

// The keeper whose state handler this thread is running, if any.
thread_local const EngineKeeper* t_running_handler = nullptr;

}  // namespace

EngineKeeper::NotifierScope::NotifierScope(const EngineKeeper& keeper) : m_previous_keeper(t_running_handler) {
    t_running_handler = &keeper;
}

EngineKeeper::NotifierScope::~NotifierScope() {
    t_running_handler = m_previous_keeper;
}

std::shared_ptr<seq_relay::Client> EngineKeeper::share(std::unique_ptr<seq_relay::Client> engine) {
    {
        const std::lock_guard lock(m_mutex);
        ++m_live;
    }
    // Should the control block fail to come, the deleter parks the engine all the same.
    return std::shared_ptr<seq_relay::Client>(engine.release(),
                                              [this](seq_relay::Client* released) { park(released); });
}

void EngineKeeper::destroy_all(std::shared_ptr<seq_relay::Client> last) {
    SR_CONTRACT_CHECK(t_running_handler != this, "A client may not be destroyed from its own state change handler.");
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_changed.notify_all();
    // Let go once closing: parked now, it starts no reaper and is destroyed below.
    lock.unlock();
    last.reset();
    lock.lock();
    // The reaper ends with what it has in hand; an engine still shared is waited for.
    while (m_live > 0) {
        m_changed.wait(lock, [this] { return !m_parked.empty() || m_live == 0; });
        destroy(std::exchange(m_parked, {}), lock);
    }
    std::thread reaper = std::move(m_reaper);
    lock.unlock();
    if (reaper.joinable()) {
        reaper.join();
    }
}

void EngineKeeper::park(seq_relay::Client* engine) {
    std::unique_ptr<seq_relay::Client> owned(engine);
    // Signalled under the lock: once it is released, destroy_all may end and the keeper go.
    const std::lock_guard lock(m_mutex);
    m_parked.push_back(std::move(owned));
    if (!m_reaper.joinable() && !m_closing) {
        try {
            m_reaper = std::thread([this] { reap(); });
        } catch (const std::system_error&) {
            // No thread to spare: the engine waits for the next park or for destroy_all.
        }
    }
    m_changed.notify_all();
}

void EngineKeeper::reap() {
    brim::util::set_thread_name("engine_reaper");
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return !m_parked.empty() || m_closing; });
        // Once closing, what is parked is destroy_all's.
        if (m_closing) {
            return;
        }
        destroy(std::exchange(m_parked, {}), lock);
    }
}

void EngineKeeper::destroy(std::vector<std::unique_ptr<seq_relay::Client>> engines, std::unique_lock<std::mutex>& lock) {
    if (engines.empty()) {
        return;
    }
    const size_t count = engines.size();
    lock.unlock();
    // Each one joins its threads, letting the state handler calls still queued run first.
    engines.clear();
    lock.lock();
    m_live -= count;
    m_changed.notify_all();
}

}  // namespace apps
