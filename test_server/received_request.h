#pragma once
// One request frame as the test server reads it. ZeroMQ hands large frames over on 8-byte
// boundaries, enough for every scalar of a vexil_ipc buffer, so such a frame is verified and read
// where it lies; a frame elsewhere is read from an aligned copy. Taking a raw block in therefore
// copies none of its samples. Neither copied nor moved (the root may point into the object);
// used on the server's thread.

#include "ipc_tools/message.h"

#include <zmq.hpp>

#include <string>

namespace test_server {

class ReceivedRequest {
public:
    // Never throws for what the frame holds: a short frame is UNSET, a foreign one
    // INVALID_PROTOCOL, and one that fails verification UNSET with the reason in error().
    explicit ReceivedRequest(zmq::message_t&& frame);

    ReceivedRequest(const ReceivedRequest&) = delete;
    ReceivedRequest& operator=(const ReceivedRequest&) = delete;

    [[nodiscard]] ipc_tools::MessageType type() const { return m_type; }
    // The verified root; null for UNSET and INVALID_PROTOCOL frames.
    [[nodiscard]] const vexil_ipc::MessageData* data() const { return m_data; }
    [[nodiscard]] const std::string& error() const { return m_error; }

private:
    zmq::message_t m_frame;
    ipc_tools::AlignedBytes m_aligned_copy;
    const vexil_ipc::MessageData* m_data = nullptr;
    ipc_tools::MessageType m_type = ipc_tools::UNSET;
    std::string m_error;
};

}  // namespace test_server
