#pragma once
// Count-down latch and one-shot flag: waiters block until the count reaches zero. Safe for any
// number of counting and waiting threads; share them by smart pointer.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace morval::utils::concurrency {

class Latch {
public:
    explicit Latch(std::size_t count) : m_count(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    /// Decrements a count above zero and wakes every waiter when it reaches zero; at zero it
    /// does nothing.
    void count_down();
    /// Returns once the count is zero (at once when it already is).
    void wait();

private:
    std::size_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

/// A latch whose count starts at one.
class Flag : private Latch {
public:
    Flag() : Latch(1) {}

    void signal() { count_down(); }
    using Latch::wait;
};

}  // namespace morval::utils::concurrency
