/*
 * Constructors with different arguments all end in launch_threads, which starts workers that run
 * worker_body and, inside it, the loop in run. That loop takes tasks from m_queue until m_done is
 * set. Stopping and flushing are themselves tasks queued behind the work already sent, so they
 * rely on the queue's first-in, first-out order. m_workers_mutex guards the live count and the
 * current flush latch together, so that a flush and an ending worker agree on who is counted.
 */
#include "common/active_object.h"

#include "common/contract.h"
#include "common/logger.h"
#include "common/thread_exit.h"
#include "common/thread_name.h"

#include <gsl/util>

#include <stdexcept>

namespace common {

namespace {

using morval::utils::concurrency::Flag;
using morval::utils::concurrency::Latch;

// Logs the task's exception, then lets it leave the worker, which ends the process.
void default_exception_handler(const std::exception& e) {
    SR_LOG_AS(logging::error, logging::attributes::SeverityLevel::error,
              "{anonymous}::<lambda(const std::exception&)>")
        << e.what();
    // The bare rethrow works because worker_body calls the handler inside its catch block. For a
    // non-standard exception it rethrows the original, not the runtime_error passed in.
    throw;
}

}  // namespace

ActiveObject::ActiveObject() : ActiveObject("active_object") {}

ActiveObject::ActiveObject(const std::string& name) : ActiveObject(name, ExceptionHandler()) {}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandler handler)
    : m_name(name), num_threads(1), m_exception_handler(std::move(handler)) {
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads)
    : m_name(name), num_threads(num_threads) {
    // Checked before any thread starts: 1 and 50 pass, 0 and 51 do not.
    SR_CONTRACT_CHECK_AT(num_threads > 0 && num_threads <= MAX_NUM_THREADS,
                         "num_threads must be in range 1..MAX_NUM_THREADS", 78);
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler)
    : m_name(name), num_threads(num_threads), m_exception_handler(std::move(handler)) {
    SR_CONTRACT_CHECK_AT(num_threads > 0 && num_threads <= MAX_NUM_THREADS,
                         "num_threads must be in range 1..MAX_NUM_THREADS", 91);
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandlingPolicy policy)
    : m_name(name), num_threads(1) {
    launch_threads(policy != no_handler);
}

ActiveObject::~ActiveObject() { join(); }

void ActiveObject::send(std::function<void()> task) { m_queue.send(std::move(task)); }

void ActiveObject::send_blocking(std::function<void()> task) {
    auto done = std::make_shared<Flag>();
    send([done, &task] {
        // Signals even if the task throws, so the caller is released; the exception goes to the
        // worker's handling, not to the caller.
        const auto signal = gsl::finally([&done] { done->signal(); });
        task();
    });
    done->wait();
}

void ActiveObject::flush() {
    SR_CONTRACT_CHECK_AT(!m_done.load(std::memory_order_relaxed), "Cannot flush an inactive active object.", 162);
    // One flush at a time: with two workers, barriers of two flushes could hold one worker each,
    // and neither latch would reach zero.
    const std::lock_guard flush_lock(m_flush_mutex);
    std::shared_ptr<Latch> latch;
    unsigned int barriers = 0;
    {
        const std::lock_guard lock(m_workers_mutex);
        // Counting and publishing the latch under one lock leaves no gap: a worker that ended
        // earlier is not counted, one that ends later finds the latch and counts itself down.
        barriers = m_live_workers;
        latch = std::make_shared<Latch>(barriers);
        m_flush_latch = latch;
    }
    // A worker inside a barrier takes no other task, so the count reaches zero only once every
    // live worker has passed all tasks queued before the barriers.
    for (unsigned int i = 0; i < barriers; ++i) {
        send([latch] {
            latch->count_down();
            latch->wait();
        });
    }
    latch->wait();
    const std::lock_guard lock(m_workers_mutex);
    m_flush_latch.reset();
}

void ActiveObject::join() {
    // A worker blocked on an empty queue does not see m_done, so there is one stop task per thread
    // to wake it.
    for (unsigned int i = 0; i < num_threads; ++i) {
        send([this] { m_done.store(true, std::memory_order_relaxed); });
    }
    for (std::thread& worker : m_workers) {
        // Skips workers already joined, so the destructor can follow an explicit join().
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ActiveObject::run(const std::string& name) {
    brim::util::set_thread_name(name.c_str());
    while (!m_done.load(std::memory_order_relaxed)) {
        std::function<void()> task = m_queue.receive();
        task();
    }
}

void ActiveObject::launch_threads(bool catch_exceptions) {
    if (!m_exception_handler) {
        m_exception_handler = default_exception_handler;
    }
    // Logging is set up first, so that it outlives an object that logs while it is destroyed.
    logging::detail::prepare_logging();
    // The destructor does not run for a constructor that throws, and destroying a joinable
    // std::thread ends the process, so the workers already started are joined here.
    try {
        for (unsigned int i = 0; i < num_threads; ++i) {
            {
                const std::lock_guard lock(m_workers_mutex);
                // Counted before the thread exists; otherwise a worker that ends at once could
                // take the unsigned count below zero.
                ++m_live_workers;
            }
            try {
                m_workers.emplace_back([this, catch_exceptions] { worker_body(catch_exceptions); });
            } catch (...) {
                const std::lock_guard lock(m_workers_mutex);
                --m_live_workers;
                throw;
            }
        }
    } catch (...) {
        // No worker may outlive a failed construction.
        join();
        throw;
    }
}

void ActiveObject::worker_body(bool catch_exceptions) {
    // Nothing is caught on this path, so a task's exception leaves the thread function and
    // std::terminate follows.
    if (!catch_exceptions) {
        run(m_name);
        worker_ended();
        return;
    }
    try {
        run(m_name);
    } catch (const ThreadExit&) {
        // A task ended this thread: it leaves the pool as a worker that returns does.
        worker_ended();
        throw;
    } catch (const std::exception& e) {
        m_exception_handler(e);
    } catch (...) {
        m_exception_handler(std::runtime_error("Unhandled error thrown in thread: " + m_name));
    }
    worker_ended();
}

void ActiveObject::worker_ended() {
    const std::lock_guard lock(m_workers_mutex);
    --m_live_workers;
    if (m_flush_latch) {
        m_flush_latch->count_down();
    }
}

}  // namespace common
