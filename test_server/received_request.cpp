/*
 * Classifies a request frame by size, then identifier, then full verification, and keeps the root
 * pointer only if all succeed.
 */
#include "test_server/received_request.h"

#include <cstdint>

namespace test_server {

namespace {

// Root offset and file identifier.
constexpr size_t MIN_FRAME_SIZE = 8;
// The widest scalar of the schema.
constexpr uintptr_t SCALAR_ALIGNMENT = 8;

}  // namespace

ReceivedRequest::ReceivedRequest(zmq::message_t&& frame) : m_frame(std::move(frame)) {
    if (m_frame.size() < MIN_FRAME_SIZE) {
        return;
    }
    // The identifier lies in bytes 4 to 7, hence the size check first.
    if (!vexil_ipc::MessageDataBufferHasIdentifier(m_frame.data())) {
        m_type = ipc_tools::INVALID_PROTOCOL;
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(m_frame.data());
    if (reinterpret_cast<uintptr_t>(bytes) % SCALAR_ALIGNMENT != 0) {
        m_aligned_copy.assign(bytes, m_frame.size());
        bytes = m_aligned_copy.data();
    }
    try {
        m_data = ipc_tools::verify_message_data(bytes, m_frame.size());
        m_type = ipc_tools::classify_message_data(m_data);
    } catch (const std::exception& failure) {
        // Classification may throw after the root was set; clearing it keeps data() null whenever
        // the type stays UNSET through a failure.
        m_data = nullptr;
        m_error = failure.what();
    }
}

}  // namespace test_server
