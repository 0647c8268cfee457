#pragma once
// A basecall server for tests: a ROUTER socket that answers the client protocol with
// deterministic fake calls and injects the faults its options ask for. start() serves on a thread
// of its own until stop() or destruction; every other member may be called from any thread (one
// mutex guards the state). It records each request it receives, in order, so tests can assert on
// the exact sequence.

#include "ipc_tools/message.h"
#include "test_server/fake_basecaller.h"
#include "test_server/received_request.h"
#include "test_server/server_options.h"

#include <sys/types.h>
#include <zmq.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_server {

// One received request. Read blocks fill read_tag, sub_tag and block_index; a batch fills
// read_tag with its first read and batch_size with its number of reads.
struct RequestRecord {
    ipc_tools::MessageType type = ipc_tools::UNSET;
    std::string client_uid;
    uint32_t value = 0;
    std::string text;
    uint32_t read_tag = 0;
    uint32_t sub_tag = 0;
    uint32_t block_index = 0;
    size_t batch_size = 0;
    // A read block's "duration", number of samples and "start_time", as the server sees them.
    uint32_t duration = 0;
    size_t samples = 0;
    uint64_t start_time = 0;
    // When the server took the request in.
    std::chrono::steady_clock::time_point received_at;
};

class TestBasecallServer {
public:
    explicit TestBasecallServer(ServerOptions options);
    ~TestBasecallServer();

    TestBasecallServer(const TestBasecallServer&) = delete;
    TestBasecallServer& operator=(const TestBasecallServer&) = delete;

    // Binds the socket (zmq::error_t when that fails) and serves on a new thread.
    void start();
    // Stops serving and joins the thread; the socket is closed and an ipc:// socket file that
    // this server made is removed. Safe to call twice.
    void stop();

    // The bound endpoint, with the port a "*" or 0 resolved to; valid after start().
    [[nodiscard]] std::string endpoint() const;

    // Empty when the options turn recording off.
    [[nodiscard]] std::vector<RequestRecord> requests() const;
    [[nodiscard]] std::vector<ipc_tools::MessageType> request_types() const;
    // Waits until at least count requests have arrived; false when the timeout passed first.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
    // The same, counting only requests of one type.
    bool wait_for_requests_of(ipc_tools::MessageType type, size_t count, std::chrono::milliseconds timeout) const;

    void add_fault(FaultRule rule);
    // As a restart does: every known client id becomes unknown.
    void forget_clients();
    [[nodiscard]] size_t connected_clients() const;

private:
    // Received frames are kept as they came and read when their calls are made, so that taking
    // a block in copies nothing.
    using Request = std::unique_ptr<ReceivedRequest>;
    struct PendingRead {
        std::vector<Request> blocks;
        uint32_t num_blocks = 0;
    };
    // The blocks of a single read, or the one frame of a batch, once everything has arrived.
    struct CompletedEntry {
        bool batch = false;
        std::vector<Request> requests;
    };
    // What one GET_FIRST_CALLED_BLOCK hands out: the blocks of one called read, or one
    // completed batch.
    struct OutgoingItem {
        std::deque<ipc_tools::Message> blocks;
        uint32_t read_tag = 0;
        std::string strand_id;
    };
    struct Client {
        std::string name;
        std::string config;
        uint32_t priority = 0;
        std::string barcode_kits;
        std::string align_ref;
        std::string bed_file;
        bool estimate_poly_a = false;
        std::map<uint32_t, PendingRead> receiving;
        std::deque<CompletedEntry> completed;
        std::deque<OutgoingItem> outgoing;
        // Further blocks of the read whose first block went out last.
        std::optional<OutgoingItem> in_flight;
        bool no_more_data = false;
        uint64_t reads_in = 0;
        uint64_t reads_out = 0;
    };

    void serve();
    // Sends the delayed replies that are due; the wait until the next one, or -1 for none.
    long send_due_replies();
    // The reply frame to one request frame; nothing to stay silent. `delay` receives how long
    // the reply is held back.
    std::optional<zmq::message_t> handle(zmq::message_t&& frame, std::chrono::milliseconds& delay);
    std::optional<zmq::message_t> apply_fault(const FaultRule& rule, const std::string& client_uid);
    // Fault::sub_read_flood.
    zmq::message_t flood_sub_read(const std::string& client_uid);
    ipc_tools::Message dispatch(Request& request, const RequestRecord& record);

    ipc_tools::Message load_file(ipc_tools::MessageType type, const std::string& text);
    ipc_tools::Message get_configs(const std::string& name) const;
    ipc_tools::Message get_indices() const;
    ipc_tools::Message get_barcode_kits() const;
    ipc_tools::Message get_statistics() const;
    ipc_tools::Message connect(const std::string& text, uint32_t value);
    ipc_tools::Message query(uint32_t code) const;
    ipc_tools::Message pass_block(Client& client, Request& request);
    ipc_tools::Message pass_batch(Client& client, Request& request);
    ipc_tools::Message get_first_called_block(Client& client, const std::string& client_uid, bool moves);
    ipc_tools::Message get_next_called_block(Client& client, uint32_t read_tag, const std::string& strand_id);
    void expand_completed(Client& client, const std::string& client_uid, bool moves);
    CallSettings call_settings(const Client& client, bool moves) const;
    bool index_loaded(const std::string& path) const;

    const ServerOptions m_options;
    zmq::context_t m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::thread m_thread;
    // Replies held back by reply_delays, oldest first; only the serving thread touches them.
    struct DelayedReply {
        std::chrono::steady_clock::time_point due;
        zmq::message_t identity;
        zmq::message_t frame;
    };
    std::deque<DelayedReply> m_delayed_replies;
    std::string m_endpoint;
    // The ipc:// socket file as bound, to be removed at stop unless another server has since
    // bound the same path.
    std::string m_socket_path;
    dev_t m_socket_device = 0;
    ino_t m_socket_inode = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_request_arrived;
    std::vector<RequestRecord> m_requests;
    std::vector<FaultRule> m_faults;
    std::map<ipc_tools::MessageType, size_t> m_request_counts;
    std::map<std::string, unsigned> m_loading_replies_given;
    std::set<std::string> m_loaded_configs;
    std::map<std::string, std::string> m_loaded_indices;  // name -> SAM header
    std::set<std::string> m_loaded_bed_files;
    std::map<std::string, Client> m_clients;
    uint64_t m_next_client_number = 0;
    uint64_t m_lifetime_reads_in = 0;
    uint64_t m_lifetime_reads_out = 0;
    uint32_t m_flood_sub_tags = 0;
};

}  // namespace test_server
