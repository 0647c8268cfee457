#pragma once
// InterruptWatch: lets a library call that waits without the interpreter lock answer Ctrl-C.
// The give-up check it hands out runs on the waiting thread: it takes the lock, runs Python's
// signal handlers, and from the first one that raises it gives every wait up. The exception
// stays pending on that thread until raise_if_interrupted, called with the lock held again,
// raises it. One watch per call, used on the calling thread only.

#include "apps/seq_relay.h"

namespace pyrelay {

class InterruptWatch {
public:
    // Valid while the watch lives.
    [[nodiscard]] apps::SeqRelay::GiveUpCheck check();
    // Only on the watching thread, with or without the lock.
    [[nodiscard]] bool interrupted() const { return m_interrupted; }
    // Throws pybind11::error_already_set with the handler's exception once interrupted.
    void raise_if_interrupted() const;
    // The same check between the slices of a wait that holds the lock already.
    void check_with_lock_held();

private:
    bool m_interrupted = false;
};

}  // namespace pyrelay
