#include "apps/engine_keeper.h"

#include "common/latch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace apps {
namespace {

// An engine shared by the keeper whose notifier runs tasks as its state handler would; `alive`
// expires once the engine has been destroyed.
struct KeptEngine {
    explicit KeptEngine(EngineKeeper& keeper) {
        const uint64_t generation = EngineKeeper::next_generation();
        auto made = std::make_unique<seq_relay::Client>(1000, 1, 1, false, nullptr);
        auto slot = std::make_shared<std::function<void()>>();
        m_task = slot.get();
        alive = slot;
        made->get_connection_state().register_change_handler(
                [&keeper, generation, slot](seq_relay::ClientStatus, auto) {
                    const EngineKeeper::NotifierScope scope(keeper, generation);
                    (*slot)();
                });
        raw = made.get();
        engine = keeper.share(std::move(made), generation);
    }

    // Runs the task on the engine's notifier and waits for it.
    void run_on_notifier(const std::function<void()>& task) {
        morval::utils::concurrency::Flag done;
        *m_task = [&] {
            task();
            done.signal();
        };
        raw->get_connection_state().set_status(seq_relay::ClientStatus::preparing_connection);
        done.wait();
    }

    std::shared_ptr<seq_relay::Client> engine;
    seq_relay::Client* raw = nullptr;
    std::weak_ptr<std::function<void()>> alive;

private:
    std::function<void()>* m_task = nullptr;
};

// An engine is never destroyed on its own notifier, and a notifier destroys only engines made
// before its own, so that two notifiers never wait for each other; any other thread destroys
// the rest.
TEST(EngineKeeper, EnginesAreDestroyedWhereNoNotifierCanWaitForItself) {
    EngineKeeper keeper;
    KeptEngine older(keeper);
    KeptEngine newer(keeper);
    older.run_on_notifier([&] {
        older.engine.reset();
        newer.engine.reset();
        keeper.destroy_parked();
    });
    EXPECT_FALSE(older.alive.expired());
    EXPECT_FALSE(newer.alive.expired());

    newer.run_on_notifier([&] { keeper.destroy_parked(); });
    EXPECT_TRUE(older.alive.expired());
    EXPECT_FALSE(newer.alive.expired());

    keeper.destroy_parked();
    EXPECT_TRUE(newer.alive.expired());
    keeper.destroy_all();
}

}  // namespace
}  // namespace apps
