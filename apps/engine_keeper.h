#pragma once
// EngineKeeper: where the engines of one exported client go to be destroyed. Destroying an
// engine joins its notifier thread, which runs the client's state handler, and that handler
// may call back into the client and let go of an engine. So the owner that lets go last never
// destroys an engine itself: the engine is parked here, and destroyed by destroy_parked or
// destroy_all on a thread that may wait for its notifier.
//
// A thread that runs no state handler may destroy any engine. A thread running the handler of
// an engine (NotifierScope marks it) may destroy only engines made before that one: its own
// notifier cannot join itself, and with waits only ever going from a newer engine's notifier to
// an older one's, two notifiers never wait for each other.
//
// Any thread may call share and destroy_parked; destroy_all belongs to the owner's destructor.
// No lock may be held across destroy_parked or destroy_all that a state handler could ask for.

#include "seq_relay/client.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace apps {

class EngineKeeper {
public:
    // For its life, marks this thread as running the state handler of the engine `generation`
    // of `keeper`. Made on the stack of the handler's caller; scopes may nest.
    class NotifierScope {
    public:
        NotifierScope(const EngineKeeper& keeper, uint64_t generation);
        ~NotifierScope();
        NotifierScope(const NotifierScope&) = delete;
        NotifierScope& operator=(const NotifierScope&) = delete;

    private:
        const EngineKeeper* m_previous_keeper;
        uint64_t m_previous_generation;
    };

    EngineKeeper() = default;
    // destroy_all has run: no engine is left.
    ~EngineKeeper() = default;
    EngineKeeper(const EngineKeeper&) = delete;
    EngineKeeper& operator=(const EngineKeeper&) = delete;

    // A number for an engine about to be made, above that of every engine made before it in
    // the process.
    [[nodiscard]] static uint64_t next_generation();

    // Shares a new engine; when its last owner lets go, it is parked here.
    [[nodiscard]] std::shared_ptr<seq_relay::Client> share(std::unique_ptr<seq_relay::Client> engine,
                                                           uint64_t generation);
    // Destroys the parked engines this thread may destroy.
    void destroy_parked();
    // Waits until every shared engine has been let go, destroying each one. Stop the engines
    // that others may be waiting in first, or this waits as long as they do. Contract: not on a
    // thread running this keeper's state handler, which could never let go of its own engine.
    void destroy_all();

private:
    struct Parked {
        uint64_t generation = 0;
        std::unique_ptr<seq_relay::Client> engine;
    };

    void park(seq_relay::Client* engine, uint64_t generation);
    // Destroys the engines outside the lock, then counts them gone.
    void destroy(std::vector<Parked> engines);

    std::mutex m_mutex;
    // Signalled when an engine is parked and when one has been destroyed.
    std::condition_variable m_changed;
    std::vector<Parked> m_parked;
    // Engines shared and not destroyed yet, parked ones included.
    size_t m_live = 0;
};

}  // namespace apps
