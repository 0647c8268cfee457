#include "apps/engine_keeper.h"

#include "common/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace apps {
namespace {

// Tells, once the engine that holds it is destroyed, the thread that destroyed it.
struct DestructionWitness {
    ~DestructionWitness() { destroyed_on.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id> destroyed_on;
};

bool is_ready(const std::shared_future<std::thread::id>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// An engine shared by the keeper whose notifier runs tasks as its state handler would.
struct KeptEngine {
    explicit KeptEngine(EngineKeeper& keeper) {
        auto made = std::make_unique<seq_relay::Client>(1000, 1, 1, false, nullptr);
        auto slot = std::make_shared<std::function<void()>>();
        m_task = slot.get();
        auto witness = std::make_shared<DestructionWitness>();
        destroyed = witness->destroyed_on.get_future().share();
        made->get_connection_state().register_change_handler(
                [&keeper, slot, witness](seq_relay::ClientStatus, auto) {
                    const EngineKeeper::NotifierScope scope(keeper);
                    (*slot)();
                });
        raw = made.get();
        engine = keeper.share(std::move(made));
    }

    // Hands the task to the engine's notifier, which runs it as a state handler call.
    void post_to_notifier(std::function<void()> task) {
        *m_task = std::move(task);
        raw->get_connection_state().set_status(seq_relay::ClientStatus::preparing_connection);
    }

    std::shared_ptr<seq_relay::Client> engine;
    seq_relay::Client* raw = nullptr;
    // Set by the engine's destruction.
    std::shared_future<std::thread::id> destroyed;

private:
    std::function<void()>* m_task = nullptr;
};

// Whoever lets go of an engine last, a caller's thread or another engine's state handler, may
// hold something that the engine's own handler is waiting for: letting go returns at once, and
// the engine is destroyed on the keeper's thread once that handler has returned.
TEST(EngineKeeper, LettingGoNeverWaitsForTheEnginesHandler) {
    for (const bool from_newer_handler : {false, true}) {
        SCOPED_TRACE(from_newer_handler ? "let go by a newer engine's handler" : "let go by a caller's thread");
        EngineKeeper keeper;
        KeptEngine older(keeper);
        KeptEngine newer(keeper);
        morval::utils::concurrency::Flag older_waits;
        // Signalled only once the older engine has been let go: until then its handler is still
        // waiting, so the engine cannot have been destroyed.
        morval::utils::concurrency::Flag older_may_return;
        morval::utils::concurrency::Flag let_go;

        older.post_to_notifier([&] {
            older_waits.signal();
            older_may_return.wait();
        });
        older_waits.wait();
        const auto let_go_of_older = [&] {
            older.engine.reset();
            EXPECT_FALSE(is_ready(older.destroyed));
            older_may_return.signal();
            let_go.signal();
        };
        if (from_newer_handler) {
            newer.post_to_notifier(let_go_of_older);
        } else {
            let_go_of_older();
        }
        let_go.wait();
        EXPECT_NE(older.destroyed.get(), std::this_thread::get_id());

        keeper.destroy_all(std::move(newer.engine));
        EXPECT_EQ(newer.destroyed.get(), std::this_thread::get_id());
    }
}

// Destroying the owner's last engine starts no reaper: it is destroyed on the destroying thread,
// also while a reaper started by an earlier engine is still running.
TEST(EngineKeeper, DestroyAllDestroysTheLastEngineItself) {
    for (const bool with_reaper : {false, true}) {
        SCOPED_TRACE(with_reaper ? "a reaper is running" : "no reaper yet");
        EngineKeeper keeper;
        KeptEngine last(keeper);
        if (with_reaper) {
            KeptEngine earlier(keeper);
            earlier.engine.reset();
            EXPECT_NE(earlier.destroyed.get(), std::this_thread::get_id());
        }
        keeper.destroy_all(std::move(last.engine));
        EXPECT_EQ(last.destroyed.get(), std::this_thread::get_id());
    }
}

// destroy_all waits for engines still shared elsewhere and destroys them once they are let go.
TEST(EngineKeeper, DestroyAllWaitsForEveryEngine) {
    EngineKeeper keeper;
    KeptEngine kept(keeper);
    morval::utils::concurrency::Flag released;
    std::atomic<bool> returned{false};
    std::thread owner([&, engine = std::move(kept.engine)]() mutable {
        released.wait();
        engine.reset();
    });
    std::thread destroyer([&] {
        keeper.destroy_all(nullptr);
        // Whenever it returned, the engine let go of last had been destroyed.
        EXPECT_TRUE(is_ready(kept.destroyed));
        returned = true;
    });
    EXPECT_FALSE(returned);
    released.signal();
    destroyer.join();
    owner.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace apps
