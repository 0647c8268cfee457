#pragma once
// InterruptWatch: lets a library call that waits without the interpreter lock answer Ctrl-C.
// The give-up check it hands out runs on the waiting thread. On the main thread of the main
// interpreter, the only one where Python runs signal handlers, it takes the lock through the
// exit's gate, runs the handlers, and from the first one that raises it gives every wait up; on
// any other thread it never takes the lock. The exception stays pending on that thread until
// raise_if_interrupted, called with the lock held again, raises it. Once the thread may no longer
// take the lock back (see released_lock.h) the check gives every wait up without taking it: the
// call ends at once, and its thread never returns to Python. One watch per call, made with the
// lock held and used on the calling thread only.

#include "apps/seq_relay.h"
#include "python/released_lock.h"

namespace pyrelay {

class InterruptWatch {
public:
    InterruptWatch();
    // Valid while the watch lives.
    [[nodiscard]] apps::SeqRelay::GiveUpCheck check();
    // Only on the watching thread, with or without the lock; also true once the check has
    // given up because of the interpreter's exit.
    [[nodiscard]] bool interrupted() const { return m_interrupted; }
    // The check has given up because of the interpreter's exit: the call is to leave nothing
    // running, since its thread will never return to Python.
    [[nodiscard]] bool overtaken_by_exit() const { return m_overtaken_by_exit; }
    // Throws pybind11::error_already_set with the handler's exception once interrupted.
    void raise_if_interrupted() const;
    // The same check between the slices of a wait that holds the lock already.
    void check_with_lock_held();

private:
    LockReturn m_lock_return;
    // Python's signal handlers may run on this thread.
    bool m_signals_here;
    bool m_interrupted = false;
    bool m_overtaken_by_exit = false;
};

}  // namespace pyrelay
