// One send_request of a 256,000-sample raw block to the test basecall server over ipc:// with its
// small reply, against a bare cppzmq REQ/REP exchange of frames of the same sizes with a trivial
// replier. Both copy the request's bytes once per exchange (a kept message is sent as a copy).

#include "bench/temporary_endpoint.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/read_block_messages.h"
#include "ipc_tools/request_broker.h"
#include "test_server/test_basecall_server.h"
#include "test_server/test_reads.h"

#include <benchmark/benchmark.h>

#include <numeric>
#include <thread>

namespace {

using bench_support::temporary_endpoint;

constexpr size_t BLOCK_SAMPLES = 256000;
constexpr unsigned TIMEOUT_MS = 5000;

void BM_BrokerRawBlockToTestServer(benchmark::State& state) {
    test_server::ServerOptions options;
    options.endpoint = temporary_endpoint("broker.sock");
    test_server::TestBasecallServer server(options);
    server.start();

    ipc_tools::RequestBroker broker;
    broker.prepare_connection(server.endpoint(), TIMEOUT_MS);
    ipc_tools::Message reply;
    ipc_tools::Message load(ipc_tools::LOAD_CONFIG, "", 0, "cfg_dna_fast");
    broker.send_request(load, reply);
    ipc_tools::Message connect(ipc_tools::CONNECT, "", 2, "cfg_dna_fast:>client_name=bench");
    broker.send_request(connect, reply);
    const auto uid = ipc_tools::ConnectedInfo::parse(
                             reply.get_message_data()->content_as_SimpleReplyData()->text()->str())
                             ->client_uid;

    // The first of two blocks: the server keeps it as a pending read, replaced on every round.
    const auto read = test_server::make_raw_read(1, 2 * BLOCK_SAMPLES);
    auto blocks = ipc_tools::create_raw_block_messages(read, BLOCK_SAMPLES, uid);
    const ipc_tools::Message& block = blocks.front();
    size_t request_bytes = 0;
    size_t reply_bytes = 0;
    for (auto _ : state) {
        ipc_tools::Message request = block.copy();
        broker.send_request(request, reply);
        if (reply.get_type() != ipc_tools::RAW_BLOCK_ACCEPTED) {
            state.SkipWithError("block refused");
            break;
        }
    }
    {
        ipc_tools::Message sizes = block.copy();
        zmq::message_t frame;
        sizes.transfer_to_zmq(frame);
        request_bytes = frame.size();
        ipc_tools::Message answer(ipc_tools::RAW_BLOCK_ACCEPTED, "", 0, "");
        answer.transfer_to_zmq(frame);
        reply_bytes = frame.size();
    }
    state.counters["request_bytes"] = static_cast<double>(request_bytes);
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrokerRawBlockToTestServer)->UseRealTime();

void BM_BareReqRepSameSizes(benchmark::State& state) {
    const std::string endpoint = temporary_endpoint("bare.sock");
    // Frame sizes of the broker exchange above.
    const auto read = test_server::make_raw_read(1, 2 * BLOCK_SAMPLES);
    auto blocks = ipc_tools::create_raw_block_messages(read, BLOCK_SAMPLES, "client-1");
    zmq::message_t request_frame;
    blocks.front().transfer_to_zmq(request_frame);
    zmq::message_t reply_frame;
    ipc_tools::Message(ipc_tools::RAW_BLOCK_ACCEPTED, "", 0, "").transfer_to_zmq(reply_frame);

    // Each end has a context with one I/O thread, as the server and the broker have.
    zmq::context_t replier_context(1);
    zmq::context_t requester_context(1);
    zmq::socket_t replier(replier_context, zmq::socket_type::rep);
    replier.set(zmq::sockopt::linger, 0);
    replier.bind(endpoint);
    std::thread replier_thread([&] {
        zmq::message_t received;
        try {
            while (replier.recv(received)) {
                zmq::message_t answer(reply_frame.data(), reply_frame.size());
                replier.send(answer, zmq::send_flags::none);
            }
        } catch (const zmq::error_t&) {
        }
        replier.close();
    });

    zmq::socket_t requester(requester_context, zmq::socket_type::req);
    requester.set(zmq::sockopt::linger, 0);
    requester.connect(endpoint);
    for (auto _ : state) {
        zmq::message_t request(request_frame.data(), request_frame.size());
        requester.send(request, zmq::send_flags::none);
        zmq::message_t answer;
        if (!requester.recv(answer)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    requester.close();
    replier_context.shutdown();
    replier_thread.join();
    state.counters["request_bytes"] = static_cast<double>(request_frame.size());
    state.counters["reply_bytes"] = static_cast<double>(reply_frame.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareReqRepSameSizes)->UseRealTime();

}  // namespace
