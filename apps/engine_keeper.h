#pragma once
// EngineKeeper: where the engines of one exported client go to be destroyed. Destroying an
// engine joins its notifier thread, which runs the client's state handler, and a handler may
// wait for a lock of the caller's own: held by a thread that lets go of an engine (another
// handler reconnecting, or a user thread in connect or disconnect), it would wait for ever. So
// no owner destroys an engine: the last one to let go parks it here, and the keeper's own
// thread "engine_reaper", which runs no user code and holds no lock a handler could ask for,
// destroys it. The thread starts with the first engine parked before destroy_all.
//
// Any thread may call share, and let go of a shared engine. destroy_all belongs to the owner's
// destructor and is the one call here that waits for state handler calls: not on a thread
// running this keeper's state handler (NotifierScope marks those), which could never let go of
// its own engine.

#include "seq_relay/client.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace apps {

class EngineKeeper {
public:
    // For its life, marks this thread as running a state handler of `keeper`. Made on the stack
    // of the handler's caller; scopes may nest.
    class NotifierScope {
    public:
        explicit NotifierScope(const EngineKeeper& keeper);
        ~NotifierScope();
        NotifierScope(const NotifierScope&) = delete;
        NotifierScope& operator=(const NotifierScope&) = delete;

    private:
        const EngineKeeper* m_previous_keeper;
    };

    EngineKeeper() = default;
    // destroy_all has run: no engine is left and the reaper has ended.
    ~EngineKeeper() = default;
    EngineKeeper(const EngineKeeper&) = delete;
    EngineKeeper& operator=(const EngineKeeper&) = delete;

    // Shares a new engine; when its last owner lets go, it is parked here and destroyed on the
    // reaper.
    [[nodiscard]] std::shared_ptr<seq_relay::Client> share(std::unique_ptr<seq_relay::Client> engine);
    // Lets go of `last` (the owner's own share, or null), waits until every shared engine has
    // been let go and destroyed, then ends the reaper. From its beginning no reaper starts, a
    // running one ends once the engines in its hands are destroyed, and every engine parked,
    // `last` included, is destroyed on this thread. Stop the engines that others may be waiting
    // in first, or this waits as long as they do.
    void destroy_all(std::shared_ptr<seq_relay::Client> last);

private:
    void park(seq_relay::Client* engine);
    // The reaper's loop: destroys what is parked until destroy_all has begun.
    void reap();
    // Destroys the engines outside the lock, then counts them gone. m_mutex is held by `lock`.
    void destroy(std::vector<std::unique_ptr<seq_relay::Client>> engines, std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    // Signalled when an engine is parked, when one has been destroyed and when destroy_all begins.
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<seq_relay::Client>> m_parked;
    // Engines shared and not destroyed yet, parked ones included.
    size_t m_live = 0;
    // Set by destroy_all: no reaper starts from then on, and a running one ends.
    bool m_closing = false;
    std::thread m_reaper;
};

}  // namespace apps
