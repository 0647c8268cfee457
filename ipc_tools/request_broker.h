#pragma once
// Transport of the client-server protocol: one ZeroMQ REQ socket that exchanges exactly one
// request for one reply at a time, bounds the wait, probes the server and reports failures as the
// four transport exceptions. No lock: a broker, its socket and the messages handed to it belong to
// one thread at a time. The broker shares its context and owns its socket, which it closes before
// releasing the context. After an exchange without a reply (time-out, failed send) the socket
// still waits for that reply: prepare the connection again (or reset) before the next request.

#include "common/trace.h"
#include "ipc_tools/message.h"
#include "ipc_tools/transport_errors.h"

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ipc_tools {

// The largest reply frame a socket takes by default, and the one-shot queries' limit: their
// replies (barcode kits, statistics, the internal-state JSON document) are far smaller.
constexpr int64_t DEFAULT_MAX_REPLY_BYTES = int64_t{64} << 20;
// No FlatBuffers message is larger.
constexpr int64_t LARGEST_MESSAGE_BYTES = (int64_t{1} << 31) - 1;
// The largest reply a connection with blocks of `block_size` samples may legitimately get: the
// called results of one block (sequence, qualities, moves, modified-base probabilities and the
// texts that repeat them, well under 32 bytes a sample) and the fixed allowance for metadata,
// alignment tables and headers; never above LARGEST_MESSAGE_BYTES.
[[nodiscard]] int64_t largest_reply_bytes(uint64_t block_size);

// A new context on every call, with one I/O thread and at most 1023 sockets.
std::shared_ptr<zmq::context_t> get_process_zmq_context();

// Trace text of one poll: result, socket, fd, events and revents.
std::string poll_result_as_string(int result, zmq_pollitem_t item);

class RequestBroker : common::diagnostics::tracing::TraceDomain<RequestBroker> {
public:
    // A broker on a context of its own.
    RequestBroker();
    explicit RequestBroker(std::shared_ptr<zmq::context_t> context);
    virtual ~RequestBroker();

    RequestBroker(const RequestBroker&) = delete;
    RequestBroker& operator=(const RequestBroker&) = delete;

    // "ipc://" and "inproc://" addresses unchanged, a bare port on localhost, else host:port.
    static std::string generate_server_address(std::string address);

    // Replaces the socket with a new REQ socket connected to the current endpoint. A connect that
    // ZeroMQ refuses raises AddressError naming the address and the forms it may take.
    void reset();

    // Frames above this many bytes are refused by ZeroMQ before they are received, so such a
    // reply never arrives and the exchange times out. Takes effect with the next socket.
    void set_max_reply_bytes(int64_t bytes);

    // Consulted, on the broker's thread, before each request goes out and every STOP_POLL_SLICE
    // while a reply is awaited; once it answers true the exchange is given up with
    // RequestAbandoned and the socket replaced, so the broker stays usable. Empty: never.
    using StopCheck = std::function<bool()>;
    static constexpr std::chrono::milliseconds STOP_POLL_SLICE{50};
    void set_stop_check(StopCheck check);

    // Sets endpoint and poll time, makes the socket and probes the server; a failed probe raises
    // TimeoutError "Failed to establish connection with address: <endpoint>", an address the
    // socket cannot connect to AddressError.
    void prepare_connection(const std::string& address, unsigned int timeout_ms);

    // One exchange. The request's frame goes to ZeroMQ without a copy, so request is empty on
    // return; reply holds the server's answer. Waits at most four polls of the time-out.
    void send_request(Message& request, Message& reply);
    // send_request in two halves, so that the caller can work while the server answers: the
    // request goes out, and finish_request waits for its reply as send_request would. Nothing else
    // may use the broker in between. If finish_request is not called, the socket still waits for
    // the reply: reset or prepare the connection again.
    void start_request(Message& request);
    void finish_request(Message& reply);
    // The last exchange of a stopping owner: one poll at most, and not given up on a stop.
    // `give_up`, when given, is asked every STOP_POLL_SLICE once the request is out, and true
    // gives the wait up with RequestAbandoned: the request still leaves, its reply is not awaited,
    // and the socket waits for it as after a time-out.
    void send_parting_request(Message& request, Message& reply, const StopCheck& give_up = {});

    // The receiving half of send_request, once the socket has a reply waiting.
    void fetch_and_validate_reply(const std::string& request_name, Message& reply);

    // One HEARTBEAT_PING exchange; any reply but HEARTBEAT_ECHO raises InvalidResponse.
    void do_ping_server(const std::string& client_uid);

    // do_ping_server when no request has gone out for more than 999999999 ns.
    void ping_server_if_quiet(const std::string& client_uid);

protected:
    // The clock of the quiet interval; a seam for tests, which step it by hand.
    virtual std::chrono::steady_clock::time_point now() const;

private:
    // What may give an awaited reply up: `check` (none when null), and whether the socket is then
    // replaced, which keeps the broker usable but drops a request still on its way out.
    struct GiveUp {
        const StopCheck* check = nullptr;
        bool replace_socket = true;
    };
    // `stop`: the check that gives the exchange up, or null for none.
    void exchange(Message& request, Message& reply, int polls, const StopCheck* stop);
    void send_only(Message& request, const StopCheck* stop);
    void await_reply(Message& reply, int polls, GiveUp give_up);
    // One poll of the time-out, in slices when there is a check to consult.
    int poll_for_reply(zmq_pollitem_t& item, GiveUp give_up, const std::string& request_name);
    [[noreturn]] void abandon(const std::string& request_name, bool replace_socket);

    std::shared_ptr<zmq::context_t> m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::string m_address;
    // The address as prepare_connection was given it, for the text of an AddressError.
    std::string m_given_address;
    uint32_t m_timeout_ms;
    std::chrono::steady_clock::time_point m_last_request_time;
    int64_t m_max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
    StopCheck m_stop_check;
    // The name of the request whose reply finish_request is to wait for; empty when none.
    std::string m_awaited_request;
};

}  // namespace ipc_tools
