#include "python/released_lock.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace pyrelay {

namespace {

// Threads inside a ReleasedLock scope. Never destroyed: parked threads outlive every destructor.
std::atomic<size_t>& released_scopes() {
    static auto* const count = new std::atomic<size_t>(0);
    return *count;
}

// Runs on the finalizing thread once the interpreter is gone. The threads it waits for notice the
// exit within a fraction of a second: polling costs nothing here, where a wake-up from every
// scope's end would cost every call.
void wait_for_released_scopes() {
    constexpr std::chrono::milliseconds POLL{10};
    const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
    while (released_scopes().load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(POLL);
    }
}

// Never destroyed, like the count above. The passage itself takes no mutex, which a fork could
// leave locked in the child: a thread counts itself in and then looks whether the gate is closed,
// the exit closes it and then looks at the count, so that one of the two sees the other.
struct Gate {
    // Admitted threads that do not have the lock yet, and threads about to look.
    std::atomic<size_t> passing{0};
    std::atomic<bool> closed{false};
    // Written once, before `closed`.
    std::thread::id exit_thread;
    // Only for the exit's wait.
    std::mutex mutex;
    std::condition_variable passed;
};

Gate& gate() {
    static auto* const instance = new Gate;
    return *instance;
}

void leave_gate(Gate& exit_gate) {
    if (--exit_gate.passing == 0 && exit_gate.closed) {
        const std::lock_guard lock(exit_gate.mutex);
        exit_gate.passed.notify_all();
    }
}

// An atexit callback of the main interpreter, which Python runs with the lock held on the thread
// about to finalize it, before it does: a thread admitted before the gate closes gets the lock
// while it still may, and none is admitted after.
void close_gate() {
    Gate& exit_gate = gate();
    if (!exit_gate.closed) {
        exit_gate.exit_thread = std::this_thread::get_id();
        exit_gate.closed = true;
    }
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock lock(exit_gate.mutex);
        exit_gate.passed.wait(lock, [&exit_gate] { return exit_gate.passing == 0; });
    }
    PyEval_RestoreThread(state);
}

// The child of a fork has no other thread, but may have copied their counts.
void forget_other_threads() {
    released_scopes() = 0;
    gate().passing = 0;
}

}  // namespace

LockReturn::LockReturn() : m_finalizing_thread(_Py_IsFinalizing() != 0) {}

bool LockReturn::allowed() const {
    if (m_finalizing_thread) {
        return true;
    }
    const Gate& exit_gate = gate();
    if (exit_gate.closed && exit_gate.exit_thread != std::this_thread::get_id()) {
        return false;
    }
    return _Py_IsFinalizing() == 0;
}

LockPassage::LockPassage(const LockReturn& lock_return) {
    Gate& exit_gate = gate();
    ++exit_gate.passing;
    m_admitted = lock_return.allowed();
    if (!m_admitted) {
        leave_gate(exit_gate);
    }
}

LockPassage::~LockPassage() {
    if (m_admitted) {
        leave_gate(gate());
    }
}

ReleasedLock::ReleasedLock() {
    // As pybind11's own release does: the threads' states it keeps exist before anyone asks.
    (void)pybind11::detail::get_internals();
    ++released_scopes();
    m_state = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() noexcept(false) {
    --released_scopes();
    const LockPassage passage(m_return);
    if (!passage.admitted()) {
        park_for_good();
    }
    PyEval_RestoreThread(m_state);
}

void wait_at_exit_for_released_scopes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Without room for it (32 exit functions in all), the exit goes on as it would without
        // this module's threads to wait for.
        (void)Py_AtExit(wait_for_released_scopes);
        (void)pthread_atfork(nullptr, nullptr, forget_other_threads);
    });
}

void close_gate_at_exit() {
    static std::once_flag registered;
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return;
    }
    std::call_once(registered, [] {
        pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(close_gate));
    });
}

size_t threads_in_released_scopes() {
    return released_scopes().load();
}

size_t threads_taking_lock_back() {
    return gate().passing.load();
}

void park_for_good() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
        pause();
    }
}

}  // namespace pyrelay
