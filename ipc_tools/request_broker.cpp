/*
 * Sends one request at a time over a ZeroMQ REQ socket and waits for its reply. prepare_connection
 * stores the address and time-out, opens the socket through reset and proves the server answers
 * with a ping. An exchange is then send_only followed by await_reply, which polls in several
 * rounds and passes a readable frame to fetch_and_validate_reply; start_request and finish_request
 * expose the two halves separately. The name in m_awaited_request links them, being set by a
 * successful send and taken by the wait. Failures leave as exceptions whose type tells the caller
 * what went wrong.
 */
#include "ipc_tools/request_broker.h"

#include "common/contract.h"
#include "common/logger.h"
#include "common/thread_exit.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

namespace ipc_tools {

namespace {

constexpr int CONTEXT_IO_THREADS = 1;
constexpr int CONTEXT_MAX_SOCKETS = 1023;
// A reply gets this many polls of the time-out: three that may come back empty-handed, then the
// deciding one.
constexpr int LAST_POLL_ATTEMPT = 3;
// One nanosecond short of a second, compared with the time since the last request in
// ping_server_if_quiet.
constexpr std::chrono::nanoseconds QUIET_INTERVAL{999999999};
const std::string PROBE_CLIENT_UID = "0";
constexpr int64_t FIXED_REPLY_ALLOWANCE_BYTES = int64_t{64} << 20;
constexpr int64_t REPLY_BYTES_PER_SAMPLE = 32;

std::string to_string_zmq_error(int error_number) {
    return "errno[" + std::to_string(error_number) + "] : " + zmq_strerror(error_number);
}

// ZeroMQ's own text ("Invalid argument") names neither the address nor what would have done.
std::string unusable_address_text(const std::string& address, const std::string& endpoint, const char* reason) {
    return "Cannot connect to server address '" + address + "' (ZeroMQ endpoint '" + endpoint + "': " + reason +
           "). A server address is ipc://<path> or inproc://<name>, used as it stands, <host>:<port> for TCP "
           "(tcp:// is added), or a bare <port> on localhost.";
}

}  // namespace

// Fixed allowance plus 32 bytes per sample, capped at LARGEST_MESSAGE_BYTES. A block of 1000
// samples gives 67108864 + 32000 = 67140864 unless the cap is lower. Dividing the room first keeps
// the multiplication from overflowing for a huge block size.
int64_t largest_reply_bytes(uint64_t block_size) {
    const uint64_t room = static_cast<uint64_t>(LARGEST_MESSAGE_BYTES - FIXED_REPLY_ALLOWANCE_BYTES);
    if (block_size > room / REPLY_BYTES_PER_SAMPLE) {
        return LARGEST_MESSAGE_BYTES;
    }
    return FIXED_REPLY_ALLOWANCE_BYTES + static_cast<int64_t>(block_size) * REPLY_BYTES_PER_SAMPLE;
}

// Every call makes a new context, so brokers built by the default constructor do not share one.
// This matters for inproc addresses, which connect only within a single context; pass the server's
// context to the other constructor for those.
std::shared_ptr<zmq::context_t> get_process_zmq_context() {
    auto context = std::make_shared<zmq::context_t>();
    // The number of I/O threads counts only if set before the first socket of the context is
    // created.
    zmq_ctx_set(context->handle(), ZMQ_IO_THREADS, CONTEXT_IO_THREADS);
    zmq_ctx_set(context->handle(), ZMQ_MAX_SOCKETS, CONTEXT_MAX_SOCKETS);
    return context;
}

// For a readable reply the text starts with "num events: 1." and ends with "revents[1]", as
// ZMQ_POLLIN is 1.
std::string poll_result_as_string(int result, zmq_pollitem_t item) {
    std::ostringstream text;
    text << "num events: " << result << ". "
         << "zmq::pollitem_t: socket[" << item.socket << "], "
         << "fd[" << item.fd << "], "
         << "events[" << static_cast<int16_t>(item.events) << "], "
         << "revents[" << static_cast<int16_t>(item.revents) << "]";
    return text.str();
}

RequestBroker::RequestBroker() : RequestBroker(get_process_zmq_context()) {}

RequestBroker::RequestBroker(std::shared_ptr<zmq::context_t> context)
    : m_context(std::move(context)), m_timeout_ms(0) {}

RequestBroker::~RequestBroker() {
    m_address.clear();
    // With linger 0 neither the close nor the context's end waits for unsent messages.
    m_socket.reset();
    // The socket must be closed before this, because ending a context waits until its sockets are
    // closed. A context shared with others lives on; only this broker's hold on it ends.
    m_context.reset();
}

std::string RequestBroker::generate_server_address(std::string address) {
    auto trace = create_trace("generate_server_address");
    if (address.starts_with("ipc://") || address.starts_with("inproc://")) {
        return address;
    }
    if (address.find(':') == std::string::npos) {
        return "tcp://localhost:" + address;
    }
    return "tcp://" + address;
}

// Replaces the socket and connects to the stored address. A REQ socket that has sent a request
// refuses another until the reply is read, so a new socket is the way out of an exchange that got
// no reply. Whatever the old socket had not sent is dropped with it.
void RequestBroker::reset() {
    auto trace = create_trace("reset");
    m_awaited_request.clear();
    m_socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
    // Options come before connect, because ZeroMQ applies them to connections made afterwards.
    m_socket->set(zmq::sockopt::linger, 0);
    m_socket->set(zmq::sockopt::maxmsgsize, m_max_reply_bytes);
    trace.message("connecting with string: " + m_address);
    try {
        // A successful connect does not show that a server is there, as ZeroMQ connects in the
        // background; only the ping in prepare_connection does.
        m_socket->connect(m_address);
    } catch (const zmq::error_t& error) {
        const std::string text = unusable_address_text(m_given_address, m_address, error.what());
        trace.message(text);
        throw AddressError(text);
    }
}

// Takes effect at the next reset, which is where the limit is put on a socket; call it before
// prepare_connection.
void RequestBroker::set_max_reply_bytes(int64_t bytes) {
    m_max_reply_bytes = bytes;
}

void RequestBroker::set_stop_check(StopCheck check) {
    m_stop_check = std::move(check);
}

void RequestBroker::prepare_connection(const std::string& address, unsigned int timeout_ms) {
    auto trace = create_trace("prepare_connection");
    m_given_address = address;
    m_address = generate_server_address(address);
    m_timeout_ms = timeout_ms;
    // Kept outside the try block so that an AddressError reaches the caller as it is, not as a
    // TimeoutError.
    reset();
    try {
        do_ping_server(PROBE_CLIENT_UID);
    } catch (const common::ThreadExit&) {
        throw;
    } catch (...) {
        const std::string text = "Failed to establish connection with address: " + m_address;
        trace.message(text);
        throw TimeoutError(text);
    }
}

// Waits for up to four polls, so a time-out of 1000 ms means about 4 seconds before TimeoutError.
// The request is left empty once its frame has been handed over.
void RequestBroker::send_request(Message& request, Message& reply) {
    exchange(request, reply, LAST_POLL_ATTEMPT, &m_stop_check);
}

void RequestBroker::send_parting_request(Message& request, Message& reply, const StopCheck& give_up) {
    // The farewell goes out whatever the checks say; only its reply may go unawaited, and the
    // socket stays, so that the request still leaves once given up.
    send_only(request, nullptr);
    // Zero retries leave just the deciding poll, so the farewell waits one time-out at most,
    // barring interrupted polls.
    await_reply(reply, 0, GiveUp{&give_up, false});
}

// After this, finish_request has to be called before another request can go out on the same
// socket.
void RequestBroker::start_request(Message& request) {
    send_only(request, &m_stop_check);
}

void RequestBroker::finish_request(Message& reply) {
    SR_CONTRACT_CHECK(!m_awaited_request.empty(), "finish_request requires a request sent by start_request");
    await_reply(reply, LAST_POLL_ATTEMPT, GiveUp{&m_stop_check});
}

void RequestBroker::exchange(Message& request, Message& reply, int polls, const StopCheck* stop) {
    send_only(request, stop);
    await_reply(reply, polls, GiveUp{stop});
}

void RequestBroker::send_only(Message& request, const StopCheck* stop) {
    SR_CONTRACT_CHECK_AT(m_socket.get() != nullptr, "null socket", 141);
    SR_CONTRACT_CHECK_AT(!request.empty() && request.get_type() != UNSET, "invalid request", 142);
    auto trace = create_hftrace("send_request");
    // Taken before the transfer below, which resets the request to UNSET.
    const std::string request_name = message_type_as_string(request.get_type());
    trace.message([&request_name] { return request_name; });
    // Cleared first, so that a send that fails or is abandoned leaves nothing for finish_request
    // to wait for.
    m_awaited_request.clear();
    if (stop != nullptr && *stop && (*stop)()) {
        // Nothing has gone out, so the socket can stay.
        throw RequestAbandoned("Request abandoned, the client is stopping: " + request_name);
    }

    zmq::message_t frame;
    request.transfer_to_zmq(frame);
    // Set before the send, so even a failed attempt restarts the quiet interval.
    m_last_request_time = now();

    // ZeroMQ takes the frame only on success; after an interrupting signal it is still intact and
    // can be sent again.
    while (zmq_msg_send(frame.handle(), m_socket->handle(), 0) < 0) {
        const int error_number = zmq_errno();
        if (error_number == EINTR) {
            continue;
        }
        if (error_number == EAGAIN) {
            write_trace("send_request", "Client zmq_msg_send failed. " + to_string_zmq_error(error_number));
            throw std::system_error(error_number, std::system_category(), "Client zmq_msg_send failed");
        }
        throw zmq::error_t(error_number);
    }
    m_awaited_request = request_name;
}

// Runs polls rounds that may fail and then one that decides. After a TimeoutError from the polling
// the socket still expects the old reply, so reset or prepare_connection must come before the next
// request.
void RequestBroker::await_reply(Message& reply, int polls, GiveUp give_up) {
    // Whatever happens below, the reply to this request is no longer awaited by the caller.
    const std::string request_name = std::exchange(m_awaited_request, std::string());
    int attempt = polls;
    while (true) {
        zmq_pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
        const int result = poll_for_reply(item, give_up, request_name);
        if (result < 0) {
            const int error_number = zmq_errno();
            if (error_number == EINTR) {
                // An interrupted poll does not use up an attempt and starts again with the full
                // time-out.
                continue;
            }
            write_trace("send_request", "zmq::poll exception. " + to_string_zmq_error(error_number));
            throw zmq::error_t(error_number);
        }
        write_hftrace("send_request", [result, item] { return poll_result_as_string(result, item); });
        const bool readable = (item.revents & ZMQ_POLLIN) != 0;
        const bool socket_error = (item.revents & ZMQ_POLLERR) != 0;
        // In the early rounds an empty result or a socket error merely costs an attempt; the last
        // round turns the same outcomes into exceptions.
        if (attempt > 0) {
            if (result != 0 && readable && !socket_error) {
                break;
            }
            --attempt;
            continue;
        }
        if (!readable) {
            const std::string text = "Timeout waiting for reply to request: " + request_name;
            write_trace("send_request", text);
            throw TimeoutError(text);
        }
        if (result == 0) {
            write_trace("send_request", poll_result_as_string(0, item) +
                                                " Polling ambiguity waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {zero events}: " + request_name);
        }
        if (socket_error) {
            write_trace("send_request", poll_result_as_string(result, item) +
                                                " Error on socket waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {error on socket}: " + request_name);
        }
        break;
    }
    fetch_and_validate_reply(request_name, reply);
}

// Without a stop check this is one blocking poll. With one, the time-out is cut into slices of at
// most STOP_POLL_SLICE and the check runs between them: if the slice were 100 ms, a time-out of
// 250 ms would be polled as 100, 100 and 50.
int RequestBroker::poll_for_reply(zmq_pollitem_t& item, GiveUp give_up, const std::string& request_name) {
    const StopCheck* stop = give_up.check;
    if (stop == nullptr || !*stop) {
        return zmq_poll(&item, 1, static_cast<long>(m_timeout_ms));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeout_ms);
    while (true) {
        // Rounding up keeps a remainder below one millisecond from becoming a zero wait, and the
        // clamp keeps a passed deadline from giving a negative one, which zmq_poll takes as
        // waiting forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), STOP_POLL_SLICE);
        const int result = zmq_poll(&item, 1, static_cast<long>(slice.count()));
        // Events and errors are returned before the check is asked, so a reply that has arrived
        // wins over a stop. When slice equals left, this poll covered all the remaining time.
        if (result != 0 || slice == left || std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        if ((*stop)()) {
            abandon(request_name, give_up.replace_socket);
        }
    }
}

// Always ends in an exception, which is what breaks the endless loop of poll_for_reply.
void RequestBroker::abandon(const std::string& request_name, bool replace_socket) {
    const std::string text = "Request abandoned, the client is stopping: " + request_name;
    write_trace("send_request", text);
    // The socket still waits for the reply. A new one is ready for the next request; one kept
    // still sends a request that has not left yet.
    if (replace_socket) {
        reset();
    }
    throw RequestAbandoned(text);
}

void RequestBroker::fetch_and_validate_reply(const std::string& request_name, Message& reply) {
    auto trace = create_hftrace("fetch_and_validate_reply");
    trace.message(request_name);

    zmq::message_t received;
    // The poll has already reported a frame, so the receive does not block; EAGAIN here means that
    // none could be read after all.
    while (zmq_msg_recv(received.handle(), m_socket->handle(), ZMQ_DONTWAIT) < 0) {
        const int error_number = zmq_errno();
        if (error_number == EINTR) {
            continue;
        }
        if (error_number == EAGAIN) {
            write_trace("fetch_and_validate_reply",
                        "Client zmq_msg_recv failed. " + to_string_zmq_error(error_number));
            throw std::system_error(error_number, std::system_category(), "Client zmq_msg_recv failed");
        }
        throw zmq::error_t(error_number);
    }

    try {
        // If parsing throws, the assignment never happens and reply keeps its former content. For
        // the types rejected below, reply already holds the new message when the exception leaves.
        reply = Message(std::move(received));
        trace.message([&reply] { return message_type_as_string(reply.get_type()); });
    } catch (const std::exception& error) {
        const std::string text =
                "Error parsing reply from server for request: " + request_name + ". " + error.what();
        write_trace("fetch_and_validate_reply", text);
        throw BadReply(text);
    }

    // Replies that signal a failed exchange become exceptions here; all other types, including
    // refusals such as NOT_READY, go back to the caller to interpret.
    switch (reply.get_type()) {
    case CLIENT_NOT_RECOGNISED: {
        const std::string text = "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";
        write_trace("fetch_and_validate_reply", text);
        SR_LOG_INFO << text;
        // Reported as a time-out so that callers handle a server that lost its clients like one
        // that stopped answering.
        throw TimeoutError(text);
    }
    case UNSET:
    case INVALID_PROTOCOL: {
        const std::string text = "Could not interpret message from server for request: " + request_name +
                                 ". Reply: " + message_type_as_string(reply.get_type());
        write_trace("fetch_and_validate_reply", text);
        throw BadReply(text);
    }
    case BAD_REQUEST: {
        // A BAD_REQUEST always has its reply table (an absent one classifies as UNSET); its text
        // may still be absent.
        const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
        const auto* reason = content != nullptr ? content->text() : nullptr;
        const std::string text = "Bad request message: " + request_name + ". " +
                                 (reason != nullptr ? reason->str() : std::string());
        write_trace("fetch_and_validate_reply", text);
        throw BadRequest(text);
    }
    default:
        break;
    }
}

// Uses the ordinary exchange, so it can also throw everything send_request throws. A valid reply
// of another type, such as LOADING, gives InvalidResponse.
void RequestBroker::do_ping_server(const std::string& client_uid) {
    auto trace = create_hftrace("do_ping_server");
    Message request(HEARTBEAT_PING, client_uid, 0, "");
    Message reply;
    send_request(request, reply);
    if (reply.get_type() != HEARTBEAT_ECHO) {
        const std::string type_name = message_type_as_string(reply.get_type());
        write_trace("do_ping_server", "invalid response: " + type_name);
        throw InvalidResponse("invalid response from server, expected: HEARTBEAT_ECHO, received: " + type_name);
    }
}

std::chrono::steady_clock::time_point RequestBroker::now() const { return std::chrono::steady_clock::now(); }

// Each send updates m_last_request_time, the ping included, so regular traffic suppresses pings
// and frequent calls ping about once a second at most.
void RequestBroker::ping_server_if_quiet(const std::string& client_uid) {
    if (now() - m_last_request_time > QUIET_INTERVAL) {
        do_ping_server(client_uid);
    }
}

}  // namespace ipc_tools
