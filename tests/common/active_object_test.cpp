/*
 * Exercises an object that runs queued tasks on its own worker threads, together with the latch
 * and flag used to synchronise with them. Tasks go in through send or send_blocking, and flush,
 * join or the destructor marks the point after which their effects may be read. A task that throws
 * hands its text to the exception handler and ends its worker, which several tests observe through
 * a shared handler log. Death tests cover the handling that ends the process, and a fixture
 * switches contract violations to throwing so that they can be caught.
 */
#include "common/active_object.h"
#include "common/contract.h"
#include "common/logger_utils.h"
#include "log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::ActiveObject;
using common::contract::ContractViolationPolicy;
using morval::utils::concurrency::Flag;
using morval::utils::concurrency::Latch;

// Linux keeps at most 15 characters of a thread name plus the terminator, so 32 bytes always
// suffice. This must run inside a task to report a worker's name.
std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Records what reached an object's exception handler.
struct HandlerLog {
    // Guards texts while handlers append, since several workers may fail at once. The tests read
    // texts without it, but only after waiting for the flag or destroying the object.
    std::mutex mutex;
    std::vector<std::string> texts;
    Flag called;

    // The returned handler holds a pointer to this log, so a test must declare the log before the
    // object whose workers may call it.
    ActiveObject::ExceptionHandler handler() {
        return [this](const std::exception& e) {
            {
                const std::lock_guard lock(mutex);
                texts.emplace_back(e.what());
            }
            // Signalled only after the text is stored, so a thread that returns from called.wait()
            // finds the first entry in place.
            called.signal();
        };
    }
};

class ActiveObjectContractTest : public ::testing::Test {
protected:
    // The policy is global, so the previous one is kept and put back after each test. Without
    // throwing, a violation could not be caught in the test body.
    void SetUp() override { m_previous = common::contract::set_contract_violation_policy(ContractViolationPolicy::throw_violation); }
    void TearDown() override { common::contract::set_contract_violation_policy(m_previous); }

private:
    ContractViolationPolicy m_previous{};
};

TEST(ActiveObject, WorkersCarryTheObjectsName) {
    struct Case {
        std::function<std::unique_ptr<ActiveObject>()> make;
        std::string expected;
    };
    // "twenty_characters_xx" is expected back as its first 15 characters, "twenty_characte", the
    // longest thread name Linux holds.
    const std::vector<Case> cases{
        {[] { return std::make_unique<ActiveObject>(); }, "active_object"},
        {[] { return std::make_unique<ActiveObject>("conn_state_ntfy"); }, "conn_state_ntfy"},
        {[] { return std::make_unique<ActiveObject>("twenty_characters_xx", 3U); }, "twenty_characte"},
        {[] { return std::make_unique<ActiveObject>("tracing", ActiveObject::no_handler); }, "tracing"},
    };
    for (const auto& c : cases) {
        auto object = c.make();
        std::string seen;
        // Blocking matters here: the task writes to a local string that is compared right after
        // the call returns.
        object->send_blocking([&seen] { seen = current_thread_name(); });
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(ActiveObject, TasksFromOneThreadRunInOrder) {
    // The vector has no lock, so this test also depends on the tasks running one at a time.
    std::vector<int> order;
    {
        ActiveObject object("ordered");
        for (int i = 0; i < 1000; ++i) {
            object.send([&order, i] { order.push_back(i); });
        }
        // The size may be read only after this, because until then the worker can still be
        // appending.
        object.flush();
        EXPECT_EQ(order.size(), 1000U);
        object.send([&order] { order.push_back(1000); });
    }  // the destructor runs what is queued before it stops
    ASSERT_EQ(order.size(), 1001U);
    for (int i = 0; i <= 1000; ++i) {
        ASSERT_EQ(order[i], i);
    }
}

TEST(ActiveObject, FlushWaitsForEveryEarlierTask) {
    for (const unsigned workers : {1U, 4U, ActiveObject::MAX_NUM_THREADS}) {
        SCOPED_TRACE(workers);
        ActiveObject object("flushing", workers);
        // Holds back every task until the signal, so tasks tend to be still pending when the flush
        // begins, with all workers blocked in the case of 50.
        Flag gate;
        std::atomic<int> done{0};
        constexpr int TASKS = 200;
        for (int i = 0; i < TASKS; ++i) {
            object.send([&] {
                gate.wait();
                done.fetch_add(1);
            });
        }
        int seen_by_flush = -1;
        // The flush needs a thread of its own: called from this one before the gate opens, it
        // would wait for tasks that wait for this thread.
        std::thread flusher([&] {
            object.flush();
            seen_by_flush = done.load();
        });
        gate.signal();
        flusher.join();
        EXPECT_EQ(seen_by_flush, TASKS);
        object.flush();  // barrier tasks left over from the first flush do not block a second one
    }
}

// Four threads send 50 tasks each and flush at i = 0, 10, 20, 30 and 40, so flushes overlap with
// each other and with sends from other threads.
TEST(ActiveObject, ConcurrentFlushesAndSends) {
    ActiveObject object("busy", 4U);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                object.send([&done] { done.fetch_add(1); });
                if (i % 10 == 0) {
                    object.flush();
                }
            }
            // Covers the tasks sent after the last flush in the loop, so that once all callers are
            // joined the count must be 4 * 50 = 200.
            object.flush();
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(done.load(), 200);
}

TEST(ActiveObject, ExceptionsReachTheHandlerAndEndTheWorker) {
    struct Case {
        std::function<void()> task;
        std::string text;
    };
    // Exceptions derived from std::exception deliver their what() text. The thrown int has none,
    // so the handler gets a generic text ending in the object's name. Calling an empty
    // std::function throws std::bad_function_call.
    const std::vector<Case> cases{
        {[] { throw std::runtime_error("task failed"); }, "task failed"},
        {[] { throw 42; }, "Unhandled error thrown in thread: failing"},
        {[] { std::function<void()>()(); }, "bad_function_call"},
    };
    for (const auto& c : cases) {
        HandlerLog log;
        // Shared ownership makes the fate of a queued task visible: the task's copy of the pointer
        // raises the use count until the task is destroyed.
        auto later_runs = std::make_shared<std::atomic<int>>(0);
        {
            ActiveObject object("failing", log.handler());
            object.send(c.task);
            log.called.wait();
            // The only worker has ended: later tasks stay queued and are destroyed unrun.
            object.send([later_runs] { later_runs->fetch_add(1); });
            // Must return although no worker is left to run anything; a flush that waited for the
            // queue to empty would hang here.
            object.flush();
        }
        EXPECT_EQ(later_runs->load(), 0);
        // Checked after the object's scope has closed. A count of one proves that the queued
        // closure was destroyed along with its copy of the pointer.
        EXPECT_EQ(later_runs.use_count(), 1);
        EXPECT_EQ(log.texts, std::vector<std::string>{c.text});
    }
}

TEST(ActiveObject, FlushDoesNotWaitForAWorkerThatEnded) {
    HandlerLog log;
    // Two workers are needed: one may block on the gate and then end, while the other remains to
    // run the counting tasks.
    ActiveObject object("survivor", 2U, log.handler());
    Flag gate;
    object.send([&gate] {
        gate.wait();
        throw std::runtime_error("late failure");
    });
    std::atomic<int> done{0};
    object.send([&done] { done.fetch_add(1); });
    std::thread flusher([&] { object.flush(); });
    gate.signal();  // the worker may end before or after the flush counted it
    flusher.join();
    // Once the handler has been called, the failure is known to have happened, so the tasks that
    // follow test the object with one worker lost.
    log.called.wait();
    EXPECT_EQ(done.load(), 1);

    // The remaining worker goes on running tasks.
    object.send([&done] { done.fetch_add(1); });
    object.flush();
    EXPECT_EQ(done.load(), 2);
}

TEST(ActiveObject, SendBlockingWaitsForTheTask) {
    HandlerLog log;
    ActiveObject object("blocking", log.handler());
    int value = 0;
    // A plain int is enough, because the caller does not go on until the task has finished writing
    // it.
    object.send_blocking([&value] { value = 7; });
    EXPECT_EQ(value, 7);
    // A failing task releases the caller too; its exception goes to the handler.
    object.send_blocking([] { throw std::runtime_error("blocked task failed"); });
    // The caller may be released before the handler has run, so the log is read only after its own
    // signal.
    log.called.wait();
    EXPECT_EQ(log.texts, std::vector<std::string>{"blocked task failed"});
}

TEST(ActiveObject, SendAfterJoinIsAcceptedButNeverRuns) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    {
        ActiveObject object("joined", 3U);
        object.send([runs] { runs->fetch_add(1); });
        // Runs what is already queued before it returns, which is why the count is one without a
        // flush.
        object.join();
        EXPECT_EQ(runs->load(), 1);
        object.send([runs] { runs->fetch_add(1); });
        // A second join, with a task still in the queue, must neither hang nor run that task.
        object.join();
    }
    EXPECT_EQ(runs->load(), 1);
    // The destroyed object has released the task that never ran, leaving the local pointer as sole
    // owner.
    EXPECT_EQ(runs.use_count(), 1);
}

TEST(ActiveObject, DefaultHandlerLogsAndEndsTheProcess) {
    // This style starts the test program afresh for each death statement instead of only forking,
    // which matters in a process that has had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            ActiveObject object("doomed");
            object.send([] { throw std::runtime_error("boom"); });
            object.flush();
        },
        "\\[kvr/error\\] \\{anonymous\\}::<lambda: boom");
    EXPECT_EXIT(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            ActiveObject object("doomed");
            object.send([] { throw 1; });
            object.flush();
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::HasSubstr("Unhandled error thrown in thread: doomed"));
    // With no_handler the exception leaves the thread function, so std::terminate aborts the
    // process. The signal is the same as with the default handler, and only the absence of the
    // error record tells the two apart.
    EXPECT_EXIT(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            ActiveObject object("unhandled", ActiveObject::no_handler);
            object.send([] { throw std::runtime_error("boom"); });
            object.flush();
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::Not(::testing::HasSubstr("[kvr/error]")));
}

TEST_F(ActiveObjectContractTest, WorkerCountMustBeOneToFifty) {
    struct Case {
        unsigned workers;
        bool with_handler;
        std::string violation;  // empty when accepted
    };
    // The expected text carries 78 for the constructor without a handler and 91 for the one with
    // it, so these numbers must stay in step with the checks in active_object.
    const std::string text = "|\nContract violation. num_threads must be in range 1..MAX_NUM_THREADS\ncommon/active_object:";
    const std::string condition = " \"num_threads > 0 && num_threads <= MAX_NUM_THREADS\"\n";
    // Both edges are tried: 0 and 51 are refused, 1 and 50 accepted.
    const std::vector<Case> cases{
        {0, false, text + "78" + condition}, {51, false, text + "78" + condition},
        {0, true, text + "91" + condition},  {51, true, text + "91" + condition},
        {1, false, ""}, {50, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workers);
        // Created anew in each round so that the text compared below comes from that case alone.
        test_support::LogCapture capture;
        bool thrown = false;
        try {
            if (c.with_handler) {
                ActiveObject object("counted", c.workers, [](const std::exception&) {});
            } else {
                ActiveObject object("counted", c.workers);
            }
        } catch (...) {
            thrown = true;
        }
        EXPECT_EQ(thrown, !c.violation.empty());
        if (!c.violation.empty()) {
            EXPECT_THAT(capture.text(), ::testing::EndsWith(c.violation));
        }
    }
}

TEST_F(ActiveObjectContractTest, FlushAfterJoinViolatesTheContract) {
    ActiveObject object("stopped", 2U);
    object.join();
    test_support::LogCapture capture;
    bool thrown = false;
    try {
        // No worker is left after join to carry out a flush, so the call is a contract violation
        // rather than a wait without end.
        object.flush();
    } catch (const std::exception&) {
        FAIL() << "a violation is no std::exception";
    } catch (...) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_THAT(capture.text(), ::testing::EndsWith("|\nContract violation. Cannot flush an inactive active object.\n"
                                                    "common/active_object:162 \"!m_done.load(std::memory_order_relaxed)\"\n"));
}

TEST_F(ActiveObjectContractTest, ViolationInsideATaskTakesTheCatchAllPath) {
    const test_support::LogCapture capture;
    HandlerLog log;
    ActiveObject object("checked", log.handler());
    // The violation is thrown on the worker although the policy was set on the test's thread. Not
    // being a std::exception, it reaches the handler as the generic text with the object's name,
    // and "inside" is not part of it.
    object.send([] { SR_CONTRACT_CHECK(false, "inside"); });
    log.called.wait();
    EXPECT_EQ(log.texts, std::vector<std::string>{"Unhandled error thrown in thread: checked"});
}

TEST(Latch, CountsDownToZeroOnce) {
    // A latch that starts at zero is already open, and a further count_down must not wrap round
    // and close it again.
    Latch zero(0);
    zero.wait();
    zero.count_down();
    zero.wait();

    auto latch = std::make_shared<Latch>(3);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            latch->wait();
            released.fetch_add(1);
        });
    }
    latch->count_down();
    latch->count_down();
    // Certain rather than a matter of timing: one count is still outstanding, so no waiter can
    // have passed, however the threads were scheduled.
    EXPECT_EQ(released.load(), 0);
    latch->count_down();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 4);
    latch->count_down();
    latch->wait();

    // A flag stays set: a wait that comes after the signal returns at once, and a repeated signal
    // changes nothing.
    Flag flag;
    std::thread signaller([&flag] { flag.signal(); });
    flag.wait();
    signaller.join();
    flag.signal();
    flag.wait();
}

}  // namespace
