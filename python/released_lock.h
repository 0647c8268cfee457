#pragma once
// ReleasedLock: the interpreter lock released for a scope in which the library may wait, and
// LockReturn, which tells a thread whether it may take the lock again.
//
// Once the interpreter has begun to finalize, Python 3.11 ends every other thread that takes the
// lock by pthread_exit from inside the taking. That unwinds the thread's native frames, and the
// process aborts when one of them may not throw (a destructor: the deleter of a Python SeqRelay
// takes the lock back in one). So no thread may be on its way to the lock when finalizing begins:
// the interpreter's exit first runs its atexit callbacks, and there this module's own callback
// closes a gate (see LockPassage). It waits for the threads already on their way to have the lock,
// and from then on only the exit's own thread, and the thread that finalizes, may take it again.
// Any other thread never takes the lock again: a library wait that asks (InterruptWatch) gives up,
// and ReleasedLock parks the thread for good, holding nothing, so that the process ends around it
// as it ends Python's own daemon threads. Should the callback never run (atexit._clear()), a thread
// still parks once it finds the interpreter finalizing, but may meet the finalizing between that
// look and the taking. And since the process ends by running the library's static destructors,
// which no library thread may outlast, the interpreter's exit waits (for a bounded time) at its
// very end until every such scope has ended: a call the exit overtakes stops what it was waiting on
// first.
//
// LockReturn and ReleasedLock are made with the lock held, on the thread that will want it back,
// and used only there; a LockPassage is made there too, without the lock.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>

namespace pyrelay {

class LockReturn {
public:
    LockReturn();
    // False once the exit has closed the gate, unless this thread runs the exit, and once another
    // thread has begun to finalize the interpreter; any time, lock or not.
    [[nodiscard]] bool allowed() const;

private:
    // The lock was held while finalizing: this is the finalizing thread.
    bool m_finalizing_thread;
};

// Held from a thread's decision to take the lock back until it has the lock: the exit's gate
// admits the thread only while its LockReturn allows, and the exit begins to finalize only once
// every admitted thread has passed.
class LockPassage {
public:
    explicit LockPassage(const LockReturn& lock_return);
    ~LockPassage();
    LockPassage(const LockPassage&) = delete;
    LockPassage& operator=(const LockPassage&) = delete;

    // False: the thread may not take the lock.
    [[nodiscard]] bool admitted() const { return m_admitted; }

private:
    bool m_admitted;
};

class ReleasedLock {
public:
    ReleasedLock();
    // Takes the lock back through the gate, or parks the thread for good when it may not. Should
    // the interpreter begin to finalize while the lock is being taken all the same (the gate's
    // callback did not run), Python ends the thread from in here by an unwind. A method's frames
    // let it through; in SeqRelayPyDeleter it meets the noexcept destructor of the unique_ptr
    // that called the deleter, and the process ends (std::terminate).
    ~ReleasedLock() noexcept(false);
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    LockReturn m_return;
    PyThreadState* m_state;
};

// Blocks the calling thread until the process ends, with every signal blocked so that none is
// delivered to it.
[[noreturn]] void park_for_good();

// Makes the interpreter's exit, at its very end, wait up to EXIT_WAIT until no thread is inside a
// ReleasedLock scope; a forked child waits for none of its parent's threads. Once per process, at
// import, with the lock held.
constexpr std::chrono::seconds EXIT_WAIT{10};
void wait_at_exit_for_released_scopes();

// Registers the atexit callback that closes the gate. Once per process, at import into the main
// interpreter (another one's callbacks run when it ends, not when the process does), with the
// lock held.
void close_gate_at_exit();

// For tests: threads inside a ReleasedLock scope, and threads the gate has admitted that do not
// have the lock yet.
[[nodiscard]] size_t threads_in_released_scopes();
[[nodiscard]] size_t threads_taking_lock_back();

}  // namespace pyrelay
