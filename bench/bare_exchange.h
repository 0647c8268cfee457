#pragma once
// The baseline of the round-trip benchmarks: the request frames a client sends for one read (or
// list) and the test server's replies to them, recorded once, then exchanged over bare cppzmq
// sockets by requesters and a replier that do nothing else. A BareRequester belongs to one thread
// at a time; a BareReplier serves on a thread of its own from construction to destruction.

#include "common/thread_name.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/read_block_messages.h"
#include "ipc_tools/request_broker.h"
#include "test_server/test_reads.h"

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bench_support {

constexpr size_t BLOCK_SAMPLES = 256000;
const std::string BENCH_CONFIG = "cfg_dna_fast";

// Reads per list: as many as fill one batch, or a few reads that each need blocks of their own.
inline size_t list_length(size_t samples) {
    return samples <= BLOCK_SAMPLES / 2 ? BLOCK_SAMPLES / samples : 4;
}

inline std::string frame_bytes(ipc_tools::Message& message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

// The frames of one unit (a read, or a list) as a client sends them and the test server answers
// them: the blocks or the batch, then the pull of the called read or completed batch.
struct RecordedExchanges {
    std::vector<std::string> requests;
    std::vector<std::string> replies;
};

inline RecordedExchanges record_exchanges(const std::string& server_endpoint, size_t samples, bool list) {
    constexpr uint32_t TIMEOUT_MS = 5000;
    ipc_tools::RequestBroker broker;
    broker.prepare_connection(server_endpoint, TIMEOUT_MS);
    ipc_tools::Message reply;
    ipc_tools::Message load(ipc_tools::LOAD_CONFIG, "", 0, BENCH_CONFIG);
    broker.send_request(load, reply);
    ipc_tools::Message connect(ipc_tools::CONNECT, "", 0, BENCH_CONFIG + ":>client_name=bare");
    broker.send_request(connect, reply);
    const std::string uid =
            ipc_tools::ConnectedInfo::parse(reply.get_message_data()->content_as_SimpleReplyData()->text()->str())
                    ->client_uid;

    std::vector<ipc_tools::Message> requests;
    std::vector<interfaces::ReadHolder> reads;
    const size_t count = list ? list_length(samples) : 1;
    for (size_t i = 0; i < count; ++i) {
        reads.push_back(test_server::make_raw_read(i + 1, samples));
    }
    if (list && samples <= BLOCK_SAMPLES / 2) {
        std::vector<const interfaces::ReadHolder*> batch;
        for (const auto& read : reads) {
            batch.push_back(&read);
        }
        requests.push_back(ipc_tools::create_read_batch_message(batch, uid));
        requests.emplace_back(ipc_tools::GET_FIRST_CALLED_BLOCK, uid, 0, "");
    } else {
        for (const auto& read : reads) {
            for (auto& block : ipc_tools::create_raw_block_messages(read, BLOCK_SAMPLES, uid)) {
                requests.push_back(std::move(block));
            }
            requests.emplace_back(ipc_tools::GET_FIRST_CALLED_BLOCK, uid, 0, "");
        }
    }
    RecordedExchanges exchanges;
    for (auto& request : requests) {
        ipc_tools::Message sent = request.copy();
        exchanges.requests.push_back(frame_bytes(sent));
        broker.send_request(request, reply);
        exchanges.replies.push_back(frame_bytes(reply));
    }
    return exchanges;
}

// A ROUTER socket on its own thread, as the test server has, that answers each requester's k-th
// request with the k-th reply, round and round, copying nothing but the reply into its frame.
class BareReplier {
public:
    BareReplier(const std::string& endpoint, std::vector<std::string> replies)
        : m_context(1), m_socket(m_context, zmq::socket_type::router), m_replies(std::move(replies)) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind(endpoint);
        m_thread = std::thread([this] { serve(); });
    }
    ~BareReplier() {
        m_context.shutdown();
        m_thread.join();
    }
    BareReplier(const BareReplier&) = delete;
    BareReplier& operator=(const BareReplier&) = delete;

private:
    void serve() {
        brim::util::set_thread_name("bare_replier");
        std::unordered_map<std::string, size_t> next_of_peer;
        try {
            zmq::message_t peer;
            zmq::message_t delimiter;
            zmq::message_t request;
            while (m_socket.recv(peer) && m_socket.recv(delimiter) && m_socket.recv(request)) {
                size_t& next = next_of_peer[peer.to_string()];
                const std::string& reply = m_replies[next];
                next = (next + 1) % m_replies.size();
                m_socket.send(peer, zmq::send_flags::sndmore);
                m_socket.send(delimiter, zmq::send_flags::sndmore);
                zmq::message_t frame(reply.data(), reply.size());
                m_socket.send(frame, zmq::send_flags::none);
            }
        } catch (const zmq::error_t&) {
        }
        m_socket.close();
    }

    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::vector<std::string> m_replies;
    std::thread m_thread;
};

// A REQ socket on a context of its own, as each client has, that sends the recorded requests.
class BareRequester {
public:
    BareRequester(const std::string& endpoint, std::vector<std::string> requests)
        : m_context(1), m_socket(m_context, zmq::socket_type::req), m_requests(std::move(requests)) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect(endpoint);
    }

    // The exchanges of `units` reads or lists; false when a reply does not come.
    bool run(size_t units) {
        for (size_t unit = 0; unit < units; ++unit) {
            for (const auto& bytes : m_requests) {
                zmq::message_t request(bytes.data(), bytes.size());
                m_socket.send(request, zmq::send_flags::none);
                zmq::message_t reply;
                if (!m_socket.recv(reply)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::vector<std::string> m_requests;
};

}  // namespace bench_support
