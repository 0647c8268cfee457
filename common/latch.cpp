/*
 * Lets waiters sleep until the count is zero; the test before the decrement keeps the unsigned
 * count from wrapping.
 */
#include "common/latch.h"

namespace morval::utils::concurrency {

void Latch::count_down() {
    const std::lock_guard lock(m_mutex);
    if (m_count != 0 && --m_count == 0) {
        m_condition.notify_all();
    }
}

void Latch::wait() {
    std::unique_lock lock(m_mutex);
    m_condition.wait(lock, [this] { return m_count == 0; });
}

}  // namespace morval::utils::concurrency
