/*
 * Runs each broker operation on the owned request broker and turns the exceptions listed in invoke
 * into a stored ErrorState and a false result. The exchange methods hand invoke a lambda; invoke
 * clears the state, runs the lambda and maps what it catches. There is one state for all
 * operations, so error_state() has to be read before the next operation overwrites it. The two
 * setters go straight to the broker: they leave the stored state as it was, and an exception from
 * them would reach the caller.
 */
#include "seq_relay/request_broker_adapter.h"

#include "ipc_tools/transport_errors.h"

#include <zmq.hpp>

#include <sstream>
#include <system_error>
#include <utility>

namespace seq_relay {

namespace {

// Streaming code() prints category and value, so the number is kept beside the text: error 2 of
// the generic category starts with "std::system_error[generic:2] : ".
std::string system_error_text(const std::system_error& error) {
    std::ostringstream text;
    text << "std::system_error[" << error.code() << "] : " << error.what();
    return text.str();
}

}  // namespace

RequestBrokerAdapter::RequestBrokerAdapter() {
    auto trace = create_trace("RequestBrokerAdapter");
}

bool RequestBrokerAdapter::prepare_connection(const std::string& address, unsigned int timeout_ms) noexcept {
    return invoke([&] { m_request_broker.prepare_connection(address, timeout_ms); });
}

bool RequestBrokerAdapter::send_request(ipc_tools::Message& request, ipc_tools::Message& reply) noexcept {
    return invoke([&] { m_request_broker.send_request(request, reply); });
}

bool RequestBrokerAdapter::start_request(ipc_tools::Message& request) noexcept {
    return invoke([&] { m_request_broker.start_request(request); });
}

bool RequestBrokerAdapter::finish_request(ipc_tools::Message& reply) noexcept {
    return invoke([&] { m_request_broker.finish_request(reply); });
}

bool RequestBrokerAdapter::ping_server_if_quiet(const std::string& client_uid) noexcept {
    return invoke([&] { m_request_broker.ping_server_if_quiet(client_uid); });
}

bool RequestBrokerAdapter::send_parting_request(ipc_tools::Message& request, ipc_tools::Message& reply,
                                                const ipc_tools::RequestBroker::StopCheck& give_up) noexcept {
    return invoke([&] { m_request_broker.send_parting_request(request, reply, give_up); });
}

void RequestBrokerAdapter::set_stop_check(ipc_tools::RequestBroker::StopCheck check) {
    m_request_broker.set_stop_check(std::move(check));
}

void RequestBrokerAdapter::set_max_reply_bytes(int64_t bytes) {
    m_request_broker.set_max_reply_bytes(bytes);
}

// The callers are noexcept, so an exception type without a catch below ends the process; a new
// transport error needs a catch of its own.
template <typename F>
bool RequestBrokerAdapter::invoke(const F& body) {
    // Cleared before the body runs, so that a success leaves no earlier failure behind.
    m_error_state = ErrorState{};
    try {
        body();
        return true;
    } catch (const ipc_tools::BadReply& error) {
        m_error_state = {ConnectionError::bad_reply, error.what()};
    } catch (const ipc_tools::BadRequest& error) {
        m_error_state = {ConnectionError::bad_request, error.what()};
    } catch (const ipc_tools::TimeoutError& error) {
        m_error_state = {ConnectionError::timed_out, error.what()};
    } catch (const ipc_tools::InvalidResponse& error) {
        m_error_state = {ConnectionError::invalid_response, error.what()};
    } catch (const ipc_tools::AddressError& error) {
        m_error_state = {ConnectionError::failed, error.what()};
    } catch (const std::system_error& error) {
        m_error_state = {ConnectionError::failed, system_error_text(error)};
    } catch (const zmq::error_t& error) {
        // zmq::error_t derives from std::exception and not from std::system_error, so the catch
        // above does not take it.
        m_error_state = {ConnectionError::failed, std::string("zmq::error_t : ") + error.what()};
    }
    write_hftrace("invoke", [this] { return to_string(m_error_state); });
    return false;
}

}  // namespace seq_relay
