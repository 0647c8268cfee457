#pragma once
// ReleasedLock: the interpreter lock released for a scope in which the library may wait, and
// LockReturn, which tells a thread whether it may take the lock again.
//
// Once the interpreter has begun to finalize, Python 3.11 ends every other thread that takes the
// lock by pthread_exit from inside the taking. That unwinds the thread's native frames, and the
// process aborts when one of them may not throw (a destructor: pybind11 takes the lock back in
// one). So a thread that finds the interpreter finalizing never takes the lock again: a library
// wait that asks (InterruptWatch) gives up, and ReleasedLock parks the thread for good, holding
// nothing, so that the process ends around it as it ends Python's own daemon threads. The thread
// that finalizes the interpreter keeps the lock as usual. And since the process ends by running
// the library's static destructors, which no library thread may outlast, the interpreter's exit
// waits (for a bounded time) until every such scope has ended: a call the exit overtakes stops
// what it was waiting on first.
//
// Both are made with the lock held, on the thread that will want it back, and used only there.

#include <pybind11/pybind11.h>

#include <chrono>

namespace pyrelay {

class LockReturn {
public:
    LockReturn();
    // False once another thread has begun to finalize the interpreter; any time, lock or not.
    [[nodiscard]] bool allowed() const;

private:
    // The lock was held while finalizing: this is the finalizing thread.
    bool m_finalizing_thread;
};

class ReleasedLock {
public:
    ReleasedLock();
    // Takes the lock back, or parks the thread for good when it may not. Should the interpreter
    // begin to finalize while the lock is being taken, Python ends the thread from in here: the
    // unwind passes on to the caller's frames, which all let it through.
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
// ReleasedLock scope. Once per process, at import, with the lock held.
constexpr std::chrono::seconds EXIT_WAIT{10};
void wait_at_exit_for_released_scopes();

}  // namespace pyrelay
