#pragma once
// One protocol message: a single ZeroMQ frame holding a finished vexil_ipc buffer, plus the
// message type derived from its content. A message owns its frame and has no lock: one thread
// uses it at a time, and it moves between owners. Even the const reader get_message_data may fill
// the aligned copy, so a message is never read from two threads at once.

#include "ipc_tools/message_type.h"
#include "ipc_tools/vexil_ipc_generated.h"

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace ipc_tools {

// Bytes copied to a 16-byte boundary, where every scalar of a buffer can be read in place.
class AlignedBytes {
public:
    static constexpr std::align_val_t ALIGNMENT{16};

    void assign(const uint8_t* bytes, size_t size);
    void clear() noexcept { m_bytes.reset(); m_size = 0; }
    [[nodiscard]] bool empty() const noexcept { return m_size == 0; }
    [[nodiscard]] const uint8_t* data() const noexcept { return m_bytes.get(); }
    [[nodiscard]] size_t size() const noexcept { return m_size; }

private:
    struct Release {
        void operator()(uint8_t* bytes) const noexcept { ::operator delete(bytes, ALIGNMENT); }
    };
    std::unique_ptr<uint8_t[], Release> m_bytes;
    size_t m_size = 0;
};

class Message {
public:
    // Empty message of type UNSET.
    Message();
    Message(Message&& other) noexcept;
    // Exchanges contents: other frees the former content of this message.
    Message& operator=(Message&& other) noexcept;
    ~Message();

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Adopts the builder's finished MessageData buffer without copying it; the builder is left
    // without a buffer. If no frame can be made the message stays empty and UNSET.
    explicit Message(flatbuffers::FlatBufferBuilder& builder);

    // A simple request or reply. The text is written up to its first NUL, the client uid with all
    // its bytes; empty strings are not written. Throws std::runtime_error for a type that is
    // neither a simple request nor a simple reply.
    Message(MessageType type, const std::string& client_uid, uint32_t value, const std::string& text);

    // The message of a received frame. A frame of fewer than 8 bytes gives UNSET and one with
    // another file identifier INVALID_PROTOCOL; in both cases the caller's frame is left as it
    // was. Otherwise the frame is taken over and verified; a buffer that fails verification throws
    // std::runtime_error "Invalid MessageData in Message.".
    explicit Message(zmq::message_t&& frame);

    // Deep copy with a frame of its own.
    [[nodiscard]] Message copy() const;
    // A copy with a frame of its own over the same bytes, counted by ZeroMQ: for sending while
    // keeping the message, since nothing writes into a frame's bytes.
    [[nodiscard]] Message shared_copy() const;

    [[nodiscard]] bool empty() const { return m_frame == nullptr; }
    [[nodiscard]] MessageType get_type() const { return m_type; }

    // Moves the frame into out for sending and leaves this message empty and UNSET. Without a
    // frame, out becomes a zero-length frame.
    void transfer_to_zmq(zmq::message_t& out);

    // The verified root, valid while the message keeps its frame. Throws std::runtime_error when
    // the message is empty or the buffer fails verification.
    [[nodiscard]] const vexil_ipc::MessageData* get_message_data() const;

    // 0.0.0 for an empty, UNSET or INVALID_PROTOCOL message or a buffer without a version.
    [[nodiscard]] vexil_ipc::ProtocolVersion get_protocol_version() const;

private:
    friend MessageType classify_message_data(const vexil_ipc::MessageData* data);

    static MessageType check_message_type(const vexil_ipc::MessageData* data);
    static MessageType simple_request_type(const vexil_ipc::SimpleRequestData* data);
    static MessageType simple_reply_type(const vexil_ipc::SimpleReplyData* data);
    static MessageType read_block_type(const vexil_ipc::ReadBlockData* data);
    static MessageType read_batch_type(const vexil_ipc::ReadBatchData* data);
    static void free_builder_buffer(void* data, void* hint);

    void adopt_builder_buffer(flatbuffers::FlatBufferBuilder& builder);

    MessageType m_type;
    std::unique_ptr<zmq::message_t> m_frame;
    mutable AlignedBytes m_aligned_copy;
    // The root once verified; it points into the frame or the aligned copy, which stay where they
    // are when the message moves.
    mutable const vexil_ipc::MessageData* m_verified_root = nullptr;
};

// The verification of get_message_data over bytes the caller keeps: the root of a valid buffer,
// std::runtime_error "Invalid MessageData in Message." otherwise. The bytes must lie on a boundary
// of at least 8 bytes for the root's scalars to be read in place.
[[nodiscard]] const vexil_ipc::MessageData* verify_message_data(const uint8_t* bytes, size_t size);

// The message type of a verified root, as a Message classifies its buffer.
[[nodiscard]] MessageType classify_message_data(const vexil_ipc::MessageData* data);

}  // namespace ipc_tools
