#pragma once
// Named pool of 1 to MAX_NUM_THREADS worker threads that drain one first-in, first-out task
// queue. Any thread may send tasks; the object owns its workers and joins them on destruction.
// flush(), send_blocking(), join() and the destructor must not be called from its own workers.

#include "common/latch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common {

namespace details {

/// Unbounded blocking queue.
template <typename T>
class MessageQueue {
public:
    void send(T item) {
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(item));
        }
        m_condition.notify_one();
    }

    /// Waits while the queue is empty, then takes the front element.
    T receive() {
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [this] { return !m_queue.empty(); });
        T item = std::move(m_queue.front());
        m_queue.pop_front();
        return item;
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_queue;
    std::condition_variable m_condition;
};

}  // namespace details

class ActiveObject {
public:
    static constexpr unsigned int MAX_NUM_THREADS = 50;

    /// Whether workers hand a task's exception to the handler (any non-zero value) or let it end
    /// the process unlogged.
    enum ExceptionHandlingPolicy { no_handler = 0, use_handler = 1 };

    using ExceptionHandler = std::function<void(const std::exception&)>;

    // Without a handler of its own (or with an empty one) a task's exception is logged at error
    // severity and then ends the process. A caller's handler receives it, after which the worker
    // that ran the task ends and the object goes on with the others.
    ActiveObject();
    explicit ActiveObject(const std::string& name);
    ActiveObject(const std::string& name, ExceptionHandler handler);
    ActiveObject(const std::string& name, unsigned int num_threads);
    ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler);
    ActiveObject(const std::string& name, ExceptionHandlingPolicy policy);
    ~ActiveObject();

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;

    /// Queues the task and returns at once; accepted at any time, also after join().
    void send(std::function<void()> task);
    /// Queues the task and waits until a worker has run it.
    void send_blocking(std::function<void()> task);
    /// Returns once every task sent before the call has been run, or can no longer be because
    /// every worker has ended.
    void flush();
    /// Runs the tasks already queued, then stops and joins the workers.
    void join();

private:
    void run(const std::string& name);
    void launch_threads(bool catch_exceptions);
    void worker_body(bool catch_exceptions);
    void worker_ended();

    details::MessageQueue<std::function<void()>> m_queue;
    std::vector<std::thread> m_workers;
    std::string m_name;
    unsigned int num_threads;
    ExceptionHandler m_exception_handler;
    std::atomic<bool> m_done{false};
    std::mutex m_flush_mutex;

    // Workers still in their loop, and the barrier of a flush in progress: a worker that ends
    // counts itself down there, so that flush does not wait for it.
    std::mutex m_workers_mutex;
    unsigned int m_live_workers = 0;
    std::shared_ptr<morval::utils::concurrency::Latch> m_flush_latch;
};

}  // namespace common
