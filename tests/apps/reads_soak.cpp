// Soak of the exported client: many short reads through several clients while the test server
// program restarts and loses replies. Every read must come back exactly once, with the sequence
// the server calls for its own signal and tag, within a bound; no server process and no socket
// file may be left behind.
#include <apps/seq_relay.h>

#include "client_on_server.h"
#include "common/temp_dir.h"
#include "support/server_program.h"
#include "test_server/fake_basecaller.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t CLIENTS = 4;
constexpr size_t READS_PER_CLIENT = 25000;
constexpr size_t RESTARTS = 3;
// Past this the soak gives up and fails instead of hanging; ctest's own limit lies above it. A
// guard against a hang, not a speed goal: it leaves room for a machine overloaded several times
// over.
constexpr auto DEADLINE = 160s;

// A read tag of client c is (c + 1) * TAG_SPAN + its number, so that every read of the soak has a
// tag of its own; the server keeps 32 bits of it.
constexpr uint64_t TAG_SPAN = 1000000;
constexpr uint64_t FIRST_TAG = TAG_SPAN;

// Reads longer than a block go as two raw blocks; lists are gathered into batches of a block.
constexpr uint64_t BLOCK_SAMPLES = 4096;

uint64_t mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    return value ^ (value >> 33);
}

// A few hundred to a few thousand samples; one read in 40 is longer than a block.
size_t samples_of_read(uint64_t tag) {
    const uint64_t draw = mix(tag);
    if (draw % 40 == 0) {
        return BLOCK_SAMPLES + 200 + draw / 40 % 2000;
    }
    return 200 + draw / 40 % 1800;
}

// The read's own signal: a random walk that its tag seeds.
std::vector<int16_t> signal_of_read(uint64_t tag) {
    std::vector<int16_t> signal(samples_of_read(tag));
    uint64_t state = mix(tag + 17);
    int level = 500;
    for (auto& sample : signal) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        level += static_cast<int>(state >> 60) - 8;
        sample = static_cast<int16_t>(level);
    }
    return signal;
}

// A read the client accepts, carrying its own signal.
apps::Read make_read(uint64_t tag) {
    apps::Read read = test_support::valid_read(tag, samples_of_read(tag));
    read.get_datasets()[dataset::raw_data].own(signal_of_read(tag), 0, 0);
    return read;
}

// What the test server calls for the read with this tag (default calling settings).
test_server::FakeCall expected_call(uint64_t tag) {
    test_server::ReceivedRead read;
    read.read_tag = static_cast<uint32_t>(tag);
    read.samples = signal_of_read(tag);
    return test_server::call_read(read, 0, read.samples.size(), test_server::CallSettings{});
}

std::string text_of(const apps::Read& read, dataset key) {
    const auto& datasets = read.get_datasets();
    const auto found = datasets.find(key);
    return found == datasets.end() ? std::string() : found->second.get_string();
}

// The options of each run of the server: replies lost to every kind of request that moves reads
// or makes a connection, and once a server that forgets its clients. Occurrences count from the
// start of the run, over all clients.
std::vector<std::string> server_options(size_t run) {
    struct Loss {
        const char* request;
        size_t occurrence;
        const char* kind;
    };
    const std::vector<Loss> losses = {
            {"GET_FIRST_CALLED_BLOCK", 300, "drop_reply"},  {"GET_FIRST_CALLED_BLOCK", 2500, "drop_reply"},
            {"GET_FIRST_CALLED_BLOCK", 6000, "drop_reply"}, {"GET_FIRST_CALLED_BLOCK", 4000, "forget_clients"},
            {"GET_NEXT_CALLED_BLOCK", 40, "drop_reply"},    {"PASS_READ_BATCH", 150, "drop_reply"},
            {"PASS_READ_BATCH", 1200, "drop_reply"},        {"PASS_FIRST_RAW_BLOCK", 100, "drop_reply"},
            {"PASS_NEXT_RAW_BLOCK", 30, "drop_reply"},      {"CONNECT", 6, "drop_reply"},
            {"HEARTBEAT_PING", 7, "drop_reply"},
    };
    // A read passed alone comes back in two blocks, so that the further blocks are asked for too.
    std::vector<std::string> options = {"--called-blocks", "2"};
    for (const auto& loss : losses) {
        options.push_back("--fault");
        // Shifted a little from run to run.
        options.push_back(std::string(loss.request) + ":" + std::to_string(loss.occurrence + 7 * run) + ":" +
                          loss.kind);
    }
    return options;
}

// The progress of all clients, for the restarts to wait on.
class Progress {
public:
    void add(size_t reads) {
        {
            std::lock_guard lock(m_mutex);
            m_reads += reads;
        }
        m_changed.notify_all();
    }
    void client_ended() {
        {
            std::lock_guard lock(m_mutex);
            ++m_ended;
        }
        m_changed.notify_all();
    }
    // True once `reads` reads have come back; false when the deadline passed or every client
    // ended first.
    bool wait_for(size_t reads, Clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return m_reads >= reads || m_ended == CLIENTS; });
        return m_reads >= reads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_reads = 0;
    size_t m_ended = 0;
};

// One client and what came back to it. Its thread passes and collects; the main thread reads the
// outcome after joining it.
struct SoakClient {
    SoakClient(const std::string& endpoint, size_t index)
        : index(index), client(endpoint, "cfg_dna_fast", "", true), seen(READS_PER_CLIENT, 0) {}

    uint64_t tag_of(size_t number) const { return FIRST_TAG + index * TAG_SPAN + number; }

    // Checks every completed read; false after the first read that is not right.
    bool collect(Progress& progress) {
        std::vector<std::vector<apps::Read>> groups;
        client.get_completed_reads(groups);
        for (const auto& group : groups) {
            if (group.size() != 1) {
                return fail("a group of " + std::to_string(group.size()) + " reads");
            }
            const apps::Read& read = group.front();
            const uint64_t tag = read.get_read_tag();
            const uint64_t number = tag - tag_of(0);
            if (tag < tag_of(0) || number >= READS_PER_CLIENT) {
                return fail("read " + std::to_string(tag) + " is not one of this client's");
            }
            if (seen[number]++ != 0) {
                return fail("read " + std::to_string(tag) + " came back twice");
            }
            const std::string sequence = text_of(read, dataset::sequence);
            if (sequence.empty()) {
                return fail("read " + std::to_string(tag) + " came back without results");
            }
            const auto expected = expected_call(tag);
            if (sequence != expected.sequence || text_of(read, dataset::qstring) != expected.qstring) {
                return fail("read " + std::to_string(tag) + " came back with another read's results");
            }
            if (read.get_by_name("read_id") != "read-" + std::to_string(tag)) {
                return fail("read " + std::to_string(tag) + " came back as " + read.get_by_name("read_id"));
            }
        }
        received += groups.size();
        progress.add(groups.size());
        return true;
    }

    bool fail(std::string text) {
        failure = "client " + std::to_string(index) + ": " + std::move(text);
        return false;
    }

    // Passes every read, one at a time or in lists of up to 64, collecting as it goes; then
    // finishes. Stops at the first fault or at the deadline.
    void run(Progress& progress, Clock::time_point deadline) {
        size_t next = 0;
        while (next < READS_PER_CLIENT) {
            const size_t count = std::min<size_t>(1 + mix(tag_of(next)) % 64, READS_PER_CLIENT - next);
            std::vector<apps::Read> reads;
            for (size_t i = 0; i < count; ++i) {
                reads.push_back(make_read(tag_of(next + i)));
            }
            while (true) {
                // A short wait, so that completed reads are collected while the queue is full.
                const auto result = count == 1 ? client.pass_read(reads.front(), 50) : client.pass_reads(reads, 50);
                if (!collect(progress)) {
                    return;
                }
                if (result == apps::PassReadResult::success) {
                    break;
                }
                if (result != apps::PassReadResult::queue_full) {
                    fail("pass_read: " + apps::to_string(result) + " " + client.get_error_message());
                    return;
                }
                if (Clock::now() > deadline) {
                    fail("out of time passing reads");
                    return;
                }
            }
            next += count;
        }
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
        const apps::Result finished = client.finish(static_cast<uint64_t>(std::max<int64_t>(left, 1)));
        if (!collect(progress)) {
            return;
        }
        if (finished != apps::Result::success) {
            fail("finish: " + apps::to_string(finished) + " " + client.get_error_message() + ", " +
                 std::to_string(received) + " reads back");
        }
    }

    const size_t index;
    apps::SeqRelay client;
    std::vector<uint8_t> seen;
    size_t received = 0;
    std::string failure;
    // Connections made, counted on the notifier thread.
    std::atomic<size_t> connections{0};
};

// True when no process `pid` exists any more: reaped, not only ended.
bool process_gone(pid_t pid) {
    return kill(pid, 0) == -1 && errno == ESRCH && waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ReadsSoak, EveryReadComesBackOnceWithItsOwnResultsThroughRestartsAndLostReplies) {
    const auto start = Clock::now();
    const auto deadline = start + DEADLINE;
    std::optional<test_support::TempDir> directory(std::in_place);
    const auto folder = directory->path();
    const std::string socket_file = (folder / "soak.sock").string();
    const std::string endpoint = "ipc://" + socket_file;
    const std::string program = SEQ_RELAY_TEST_SERVER;

    auto server = std::make_unique<test_support::ServerProgram>(program, endpoint, server_options(0));
    ASSERT_EQ(server->start(), endpoint);

    std::vector<std::unique_ptr<SoakClient>> clients;
    for (size_t index = 0; index < CLIENTS; ++index) {
        clients.push_back(std::make_unique<SoakClient>(endpoint, index));
        brim::data_wrappers::v2::Metadata params;
        params.insert("client_name", "soak_" + std::to_string(index));
        // A lost reply is noticed after four polls of this.
        params.insert<uint32_t>("query_timeout", 100);
        params.insert<uint32_t>("reconnect_timeout", 30);
        params.insert<uint64_t>("max_message_size", BLOCK_SAMPLES);
        params.insert<uint64_t>("max_reads_queued", 16);
        // Restarts and lost replies resubmit a read a few times; it must never be given up.
        params.insert<uint64_t>("max_server_read_failures", 1000000);
        ASSERT_EQ(clients.back()->client.set_params(params), apps::Result::success);
        auto& connections = clients.back()->connections;
        ASSERT_EQ(clients.back()->client.set_state_change_handler(
                          [&connections](apps::ConnectionStatus, apps::ConnectionStatus now, const std::string&) {
                              connections += now == apps::ConnectionStatus::connected ? 1 : 0;
                          }),
                  apps::Result::success);
        ASSERT_EQ(clients.back()->client.connect(), apps::Result::success) << clients.back()->client.get_error_message();
    }

    Progress progress;
    std::vector<std::thread> threads;
    for (auto& soak_client : clients) {
        threads.emplace_back([&progress, &soak_client, deadline] {
            soak_client->run(progress, deadline);
            progress.client_ended();
        });
    }

    // Restarts at even steps of the progress, while the clients stream.
    const size_t total = CLIENTS * READS_PER_CLIENT;
    size_t restarts = 0;
    for (size_t run = 1; run <= RESTARTS; ++run) {
        if (!progress.wait_for(total * run / (RESTARTS + 1), deadline)) {
            break;
        }
        const pid_t pid = server->pid();
        const int status = server->stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << " ended with " << status;
        EXPECT_TRUE(process_gone(pid));
        EXPECT_FALSE(std::filesystem::exists(socket_file));
        server = std::make_unique<test_support::ServerProgram>(program, endpoint, server_options(run));
        ASSERT_EQ(server->start(), endpoint);
        ++restarts;
    }

    for (auto& thread : threads) {
        thread.join();
    }
    size_t received = 0;
    for (auto& soak_client : clients) {
        EXPECT_EQ(soak_client->failure, "");
        EXPECT_EQ(soak_client->received, READS_PER_CLIENT) << "client " << soak_client->index;
        received += soak_client->received;
        // Each client went through at least one restart or lost reply and connected again.
        EXPECT_GE(soak_client->connections.load(), 2u) << "client " << soak_client->index;
        (void)soak_client->client.disconnect();
    }
    EXPECT_EQ(restarts, RESTARTS);
    EXPECT_EQ(received, total);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_TRUE(Clock::now() < deadline) << "took " << seconds << " s, over the bound of " << DEADLINE.count() << " s";
    clients.clear();

    const pid_t pid = server->pid();
    const int status = server->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(socket_file));
    EXPECT_TRUE(std::filesystem::is_empty(folder.string()));
    directory.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.string()));
}

}  // namespace
