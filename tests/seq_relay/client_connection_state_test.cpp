/*
 * Exercises the connection state's transition table, its error record, and the notifier thread
 * that reports each change to one registered handler. Tests drive a ClientConnectionState through
 * set_status, set_status_if and set_error, then compare what the getters return at once with what
 * a StateRecorder collects later on the notifier thread. Because the two sides run on different
 * threads, a test either waits for a known number of notifications or destroys the state, which
 * drains the queue. Forbidden changes show up as contract violations that leave the status as it
 * was.
 */
#include "seq_relay/client_connection_state.h"

#include "common/log_capture.h"
#include "ipc_tools/contract_check.h"
#include "state_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace seq_relay {
namespace {

using test_support::violates_contract;

// The order matters: each entry is an allowed successor of the one before, the first is the only
// way out of disconnected, and connected may go straight back to the first. The list is both the
// path the tests walk and the sequence they expect to see announced.
const std::vector<ClientStatus> HANDSHAKE = {
        ClientStatus::preparing_connection, ClientStatus::loading_config,   ClientStatus::loading_alignment_index,
        ClientStatus::loading_bed_file,     ClientStatus::connecting,       ClientStatus::connected,
};

// The transition test crosses this list with itself, 8 by 8 or 64 pairs, so a status left out here
// would go untested there.
const std::vector<ClientStatus> ALL_STATUSES = {
        ClientStatus::disconnected,     ClientStatus::preparing_connection, ClientStatus::loading_config,
        ClientStatus::loading_alignment_index, ClientStatus::loading_bed_file, ClientStatus::connecting,
        ClientStatus::connected,        ClientStatus::error,
};

// Moves a fresh state to `target` along allowed edges.
void move_to(ClientConnectionState& state, ClientStatus target) {
    if (target == ClientStatus::disconnected) {
        return;
    }
    // An error can only be entered through set_error, and not from disconnected, so one handshake
    // step comes first.
    if (target == ClientStatus::error) {
        state.set_status(ClientStatus::preparing_connection);
        state.set_error({ConnectionError::failed, "on the way"});
        return;
    }
    // Walks the handshake up to and including the target, so each step on the way posts its own
    // change. For loading_bed_file that makes four: preparing_connection, loading_config,
    // loading_alignment_index and loading_bed_file.
    for (const ClientStatus status : HANDSHAKE) {
        state.set_status(status);
        if (status == target) {
            return;
        }
    }
}

TEST(ClientConnectionState, FreshStateIsDisconnectedWithoutError) {
    const ClientConnectionState state;
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
    EXPECT_EQ(to_string(state.get_error_state()), "[no_error] ");
    const auto snapshot = state.create_snapshot();
    EXPECT_EQ(snapshot->get_status(), ClientStatus::disconnected);
    EXPECT_EQ(snapshot->get_error_state(), ErrorState{});
}

TEST(ClientConnectionState, HandshakeIsAnnouncedInOrderOnTheNotifierThread) {
    // The recorder is declared before the state and so outlives it; the state's destructor may
    // still be handing queued notifications to the recorder's handler.
    test_support::StateRecorder recorder;
    ClientConnectionState state;
    state.register_change_handler(recorder.handler());
    for (const ClientStatus status : HANDSHAKE) {
        state.set_status(status);
    }
    EXPECT_EQ(state.get_status(), ClientStatus::connected);

    // The status is already connected at this point, but the handler runs on another thread, so
    // the six notifications have to be waited for before their contents are checked.
    const auto notifications = recorder.wait_for(HANDSHAKE.size());
    ASSERT_EQ(notifications.size(), HANDSHAKE.size());
    ClientStatus previous = ClientStatus::disconnected;
    for (size_t i = 0; i < notifications.size(); ++i) {
        EXPECT_EQ(notifications[i].old_status, previous) << i;
        EXPECT_EQ(notifications[i].new_status, HANDSHAKE[i]) << i;
        EXPECT_EQ(notifications[i].error_state, ErrorState{}) << i;
        EXPECT_EQ(notifications[i].thread_name, "conn_state_ntfy") << i;
        previous = HANDSHAKE[i];
    }
}

TEST(ClientConnectionState, OnlyChangesAfterRegistrationAreAnnounced) {
    test_support::StateRecorder recorder;
    ClientConnectionState state;
    // This change has no handler to go to and is not replayed later. It still shows as the old
    // status of the first notification, which is how the test tells a skipped change from a lost
    // one.
    state.set_status(ClientStatus::preparing_connection);
    state.register_change_handler(recorder.handler());
    state.set_status(ClientStatus::loading_config);
    const auto notifications = recorder.wait_for(1);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].old_status, ClientStatus::preparing_connection);
    EXPECT_EQ(notifications[0].new_status, ClientStatus::loading_config);
}

TEST(ClientConnectionState, EveryTransitionFollowsTheTable) {
    using S = ClientStatus;
    // Spelled out here independently of the implementation's own table. Two entries are easy to
    // get wrong: preparing_connection may follow itself, and error leads to disconnected alone, so
    // a new attempt after an error has to pass through disconnected.
    const std::map<S, std::set<S>> allowed = {
            {S::disconnected, {S::preparing_connection}},
            {S::preparing_connection, {S::disconnected, S::preparing_connection, S::loading_config, S::error}},
            {S::loading_config, {S::disconnected, S::preparing_connection, S::loading_alignment_index, S::error}},
            {S::loading_alignment_index, {S::disconnected, S::preparing_connection, S::loading_bed_file, S::error}},
            {S::loading_bed_file, {S::disconnected, S::preparing_connection, S::connecting, S::error}},
            {S::connecting, {S::disconnected, S::preparing_connection, S::connected, S::error}},
            {S::connected, {S::disconnected, S::preparing_connection, S::error}},
            {S::error, {S::disconnected}},
    };
    EXPECT_EQ(state_machine, allowed);
    for (const S from : ALL_STATUSES) {
        for (const S to : ALL_STATUSES) {
            // A new state for each pair, since neither a rejected nor an accepted change may
            // influence the next pair.
            ClientConnectionState state;
            move_to(state, from);
            ASSERT_EQ(state.get_status(), from);
            const bool violated = violates_contract([&] {
                if (to == S::error) {
                    state.set_error({ConnectionError::timed_out, "t"});
                } else {
                    state.set_status(to);
                }
            });
            const bool expected_allowed = allowed.at(from).count(to) > 0;
            EXPECT_EQ(violated, !expected_allowed) << to_string(from) << " -> " << to_string(to);
            // A rejected change must leave the old status in place, so the check has to come
            // before the assignment in the implementation.
            EXPECT_EQ(state.get_status(), expected_allowed ? to : from) << to_string(from) << " -> " << to_string(to);
        }
    }
}

TEST(ClientConnectionState, ContractFailuresCarryTheirTextsAndLines) {
    struct Case {
        std::function<void(ClientConnectionState&)> action;
        std::string logged;
    };
    // The expected texts hold the position and the wording of the failed condition as well as the
    // message, so moving or rewording a check in the implementation calls for the same change
    // here.
    const std::vector<Case> cases = {
            {[](ClientConnectionState& state) {
                 state.register_change_handler([](ClientStatus, auto) {});
                 state.register_change_handler([](ClientStatus, auto) {});
             },
             "Contract violation. A connection state change handler may only be registered once.\n"
             "seq_relay/client_connection_state:103 \"!m_change_handler\""},
            {[](ClientConnectionState& state) { state.set_status(ClientStatus::error); },
             "Contract violation. set_status cannot be used to set an error state\n"
             "seq_relay/client_connection_state:109 \"next_status != ClientStatus::error\""},
            {[](ClientConnectionState& state) { (void)state.set_status_if(ClientStatus::disconnected, ClientStatus::error); },
             "Contract violation. set_status_if cannot be used to set an error state\n"
             "seq_relay/client_connection_state:117 \"next_status != ClientStatus::error\""},
            {[](ClientConnectionState& state) {
                 // Connected is not among its own successors, so setting it twice fails in the
                 // general transition check and not in one of the special checks for error.
                 move_to(state, ClientStatus::connected);
                 state.set_status(ClientStatus::connected);
             },
             "Contract violation. State transition 'connected' to 'connected'\n"
             "seq_relay/client_connection_state:153 \"state_machine[m_status].count(next_status) > 0\""},
    };
    for (const auto& c : cases) {
        test_support::LogCapture capture;
        ClientConnectionState state;
        EXPECT_TRUE(violates_contract([&] { c.action(state); }));
        EXPECT_NE(capture.text().find(c.logged), std::string::npos) << capture.text();
    }
}

TEST(ClientConnectionState, ErrorIsRecordedAndClearedOnlyTowardsDisconnected) {
    test_support::StateRecorder recorder;
    ClientConnectionState state;
    state.register_change_handler(recorder.handler());
    // These four steps become notifications 0 to 3, which puts the error at index 4 and the return
    // to disconnected at index 5 below.
    move_to(state, ClientStatus::loading_bed_file);
    const ErrorState error{ConnectionError::bed_file_unavailable, "no such file"};
    state.set_error(error);
    EXPECT_EQ(state.get_status(), ClientStatus::error);
    EXPECT_EQ(state.get_error_state(), error);

    // The current status is error, not the connected that is asked for, so nothing changes and
    // false comes back. Nothing is announced either: the total below stays at six.
    EXPECT_FALSE(state.set_status_if(ClientStatus::connected, ClientStatus::disconnected));
    EXPECT_EQ(state.get_status(), ClientStatus::error);
    EXPECT_EQ(state.get_error_state(), error);

    // Leaving error for disconnected also resets the stored error, and the snapshot sent with that
    // change already carries the empty one.
    EXPECT_TRUE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
    EXPECT_EQ(state.get_error_state(), ErrorState{});

    const auto notifications = recorder.wait_for(6);
    ASSERT_EQ(notifications.size(), 6u);
    EXPECT_EQ(notifications[4].old_status, ClientStatus::loading_bed_file);
    EXPECT_EQ(notifications[4].new_status, ClientStatus::error);
    EXPECT_EQ(notifications[4].error_state, error);
    EXPECT_EQ(notifications[5].new_status, ClientStatus::disconnected);
    EXPECT_EQ(notifications[5].error_state, ErrorState{});
}

TEST(ClientConnectionState, DestructionDeliversEveryPostedNotification) {
    test_support::StateRecorder recorder;
    {
        ClientConnectionState state;
        // A slow handler, so that notifications are still queued when the state goes.
        state.register_change_handler([handler = recorder.handler()](ClientStatus old_status, auto snapshot) {
            std::this_thread::yield();
            handler(old_status, std::move(snapshot));
        });
        // Each round after the first starts with connected to preparing_connection, an allowed
        // edge, so the rounds chain without a disconnect and post 20 times 6, or 120, changes.
        for (int attempt = 0; attempt < 20; ++attempt) {
            for (const ClientStatus status : HANDSHAKE) {
                state.set_status(status);
            }
        }
    }
    // No waiting here: the state's destructor has returned, and by then the queue must have been
    // drained.
    EXPECT_EQ(recorder.notifications().size(), 20 * HANDSHAKE.size());
}

// The handler may call back into the state while other threads change it, and a handler that
// throws is reported on the error channel; neither stalls the notifications after it.
TEST(ClientConnectionState, HandlerThatCallsBackOrThrowsDoesNotStopTheNotifier) {
    test_support::LogCapture capture;
    test_support::StateRecorder recorder;
    std::atomic<int> calls{0};
    ClientConnectionState state;
    auto record = recorder.handler();
    // The three getters would deadlock if the notifier held the state's lock while calling the
    // handler. The count and the record come before any throw, so a failing call is still counted.
    state.register_change_handler([&](ClientStatus old_status, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
        (void)state.get_status();
        (void)state.get_error_state();
        (void)state.create_snapshot();
        ++calls;
        record(old_status, snapshot);
        const ClientStatus status = snapshot->get_status();
        if (status == ClientStatus::loading_config || status == ClientStatus::error) {
            throw std::runtime_error("handler failed " + to_string(status));
        }
        // Something that is not a std::exception carries no text of its own, so it takes the other
        // catch path and is logged with the thread's name.
        if (status == ClientStatus::connecting) {
            throw 42;
        }
    });
    std::thread worker([&state] {
        for (const ClientStatus status : HANDSHAKE) {
            state.set_status(status);
        }
    });
    // Joining first fixes the order of the changes: the six of the handshake, then error, then
    // disconnected, which makes eight.
    worker.join();
    state.set_error({ConnectionError::timed_out, "late"});
    state.set_status(ClientStatus::disconnected);

    const auto notifications = recorder.wait_for(HANDSHAKE.size() + 2);
    ASSERT_EQ(notifications.size(), HANDSHAKE.size() + 2);
    EXPECT_EQ(notifications.back().new_status, ClientStatus::disconnected);
    EXPECT_EQ(calls, static_cast<int>(HANDSHAKE.size() + 2));
    // One thread delivers the notifications in turn, so when the last one has been recorded the
    // exceptions of the earlier ones are already in the log.
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("Exception thrown in external client state change handler: handler failed loading_config"),
              std::string::npos)
            << logged;
    EXPECT_NE(logged.find("Exception thrown in external client state change handler: handler failed error"),
              std::string::npos)
            << logged;
    EXPECT_NE(logged.find("Exception thrown in external client state change handler: "
                          "Unhandled error thrown in thread: conn_state_ntfy"),
              std::string::npos)
            << logged;
    EXPECT_NE(logged.find("error|error|"), std::string::npos) << logged;
}

}  // namespace
}  // namespace seq_relay
