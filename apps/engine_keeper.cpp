#include "apps/engine_keeper.h"

#include "common/contract.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace apps {

namespace {

// The state handler this thread is running, if any: its keeper and its engine's generation
// (0: none).
struct RunningHandler {
    const EngineKeeper* keeper = nullptr;
    uint64_t generation = 0;
};

thread_local RunningHandler t_running_handler;

std::atomic<uint64_t> g_last_generation{0};

bool may_destroy_here(uint64_t generation) {
    return t_running_handler.generation == 0 || generation < t_running_handler.generation;
}

}  // namespace

EngineKeeper::NotifierScope::NotifierScope(const EngineKeeper& keeper, uint64_t generation)
    : m_previous_keeper(t_running_handler.keeper), m_previous_generation(t_running_handler.generation) {
    t_running_handler = {&keeper, generation};
}

EngineKeeper::NotifierScope::~NotifierScope() {
    t_running_handler = {m_previous_keeper, m_previous_generation};
}

uint64_t EngineKeeper::next_generation() {
    return g_last_generation.fetch_add(1) + 1;
}

std::shared_ptr<seq_relay::Client> EngineKeeper::share(std::unique_ptr<seq_relay::Client> engine,
                                                       uint64_t generation) {
    {
        const std::lock_guard lock(m_mutex);
        ++m_live;
    }
    // Should the control block fail to come, the deleter parks the engine all the same.
    return std::shared_ptr<seq_relay::Client>(engine.release(), [this, generation](seq_relay::Client* released) {
        park(released, generation);
    });
}

void EngineKeeper::destroy_parked() {
    std::vector<Parked> destroyable;
    {
        const std::lock_guard lock(m_mutex);
        const auto kept = std::stable_partition(m_parked.begin(), m_parked.end(), [](const Parked& parked) {
            return !may_destroy_here(parked.generation);
        });
        destroyable.assign(std::make_move_iterator(kept), std::make_move_iterator(m_parked.end()));
        m_parked.erase(kept, m_parked.end());
    }
    destroy(std::move(destroyable));
}

void EngineKeeper::destroy_all() {
    SR_CONTRACT_CHECK(t_running_handler.keeper != this,
                      "A client may not be destroyed from its own state change handler.");
    std::unique_lock lock(m_mutex);
    while (m_live > 0) {
        m_changed.wait(lock, [this] { return !m_parked.empty() || m_live == 0; });
        std::vector<Parked> parked = std::move(m_parked);
        m_parked.clear();
        lock.unlock();
        destroy(std::move(parked));
        lock.lock();
    }
}

void EngineKeeper::park(seq_relay::Client* engine, uint64_t generation) {
    // Signalled under the lock: once it is released, destroy_all may end and the keeper go.
    const std::lock_guard lock(m_mutex);
    m_parked.push_back({generation, std::unique_ptr<seq_relay::Client>(engine)});
    m_changed.notify_all();
}

void EngineKeeper::destroy(std::vector<Parked> engines) {
    if (engines.empty()) {
        return;
    }
    const size_t count = engines.size();
    // Each one joins its threads, letting the state handler calls still queued run first.
    engines.clear();
    const std::lock_guard lock(m_mutex);
    m_live -= count;
    m_changed.notify_all();
}

}  // namespace apps
