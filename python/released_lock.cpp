#include "python/released_lock.h"

#include <pybind11/pybind11.h>

#include <atomic>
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

}  // namespace

LockReturn::LockReturn() : m_finalizing_thread(_Py_IsFinalizing() != 0) {}

bool LockReturn::allowed() const {
    return m_finalizing_thread || _Py_IsFinalizing() == 0;
}

ReleasedLock::ReleasedLock() {
    // As pybind11's own release does: the threads' states it keeps exist before anyone asks.
    (void)pybind11::detail::get_internals();
    ++released_scopes();
    m_state = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() noexcept(false) {
    --released_scopes();
    if (!m_return.allowed()) {
        park_for_good();
    }
    PyEval_RestoreThread(m_state);
}

void wait_at_exit_for_released_scopes() {
    static std::once_flag registered;
    // Without room for it (32 exit functions in all), the exit goes on as it would without
    // this module's threads to wait for.
    std::call_once(registered, [] { (void)Py_AtExit(wait_for_released_scopes); });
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
