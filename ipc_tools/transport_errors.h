#pragma once
// The ways a request-reply exchange with the server fails. Raised by the request broker and
// the one-shot server queries; what() is the text they are built from.

#include <stdexcept>
#include <string>

namespace ipc_tools {

// No usable reply in time, a failed connection probe, or a server that no longer knows the client.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& text) : std::runtime_error(text) {}
};

// The owner asked the broker to stop waiting: the exchange was given up unanswered. A kind of
// time-out, so that every user that handles one handles this too.
class RequestAbandoned : public TimeoutError {
public:
    explicit RequestAbandoned(const std::string& text) : TimeoutError(text) {}
};

// The server answered BAD_REQUEST.
class BadRequest : public std::runtime_error {
public:
    explicit BadRequest(const std::string& text) : std::runtime_error(text) {}
};

// The reply cannot be read or interpreted.
class BadReply : public std::runtime_error {
public:
    explicit BadReply(const std::string& text) : std::runtime_error(text) {}
};

// A well-formed reply of a type that does not answer the request.
class InvalidResponse : public std::runtime_error {
public:
    explicit InvalidResponse(const std::string& text) : std::runtime_error(text) {}
};

// The socket cannot be connected to the endpoint made of the server address (a malformed
// address, an unknown transport, a path too long); the text names the address and the forms the
// client takes. Retrying does not help.
class AddressError : public std::runtime_error {
public:
    explicit AddressError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace ipc_tools
