/*
 * Owns one ZeroMQ frame holding a MessageData buffer and works out its message type. Outgoing
 * messages take over a FlatBuffers builder's buffer without copying it; incoming frames are
 * checked for size and identifier, verified and then classified. Content is read through
 * get_message_data, which verifies on first use and keeps the root pointer. That pointer refers to
 * the frame or to its aligned copy, so whatever moves or gives away the frame must move or clear
 * the pointer too.
 */
#include "ipc_tools/message.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace ipc_tools {

namespace {

// Root offset plus file identifier: anything shorter cannot be a message.
constexpr size_t MIN_FRAME_SIZE = 8;
constexpr uintptr_t FRAME_ALIGNMENT = 16;
// Upper limits on nesting and on tables visited, which bound the verifier's work; a frame that
// exceeds either is rejected as invalid.
constexpr flatbuffers::uoffset_t VERIFIER_MAX_DEPTH = 64;
constexpr flatbuffers::uoffset_t VERIFIER_MAX_TABLES = 1000000;

const char* const INVALID_DATA = "Invalid MessageData in Message.";

}  // namespace

void AlignedBytes::assign(const uint8_t* bytes, size_t size) {
    // The memory comes from the aligned operator new, so the deleter must be the matching aligned
    // one. The old bytes are freed here, before the copy below, so the source must not point into
    // them.
    m_bytes.reset(static_cast<uint8_t*>(::operator new(size, ALIGNMENT)));
    m_size = size;
    std::memcpy(m_bytes.get(), bytes, size);
}

Message::Message() : m_type(UNSET) {}

// The frame is held by pointer, so its bytes keep their address and the cached root stays valid in
// the new owner. The source ends up like a default-made message.
Message::Message(Message&& other) noexcept
    : m_type(other.m_type),
      m_frame(std::move(other.m_frame)),
      m_aligned_copy(std::move(other.m_aligned_copy)),
      m_verified_root(std::exchange(other.m_verified_root, nullptr)) {
    other.m_type = UNSET;
    other.m_aligned_copy.clear();
}

// Swapping leaves this message's old content in the source, which releases it later, and makes
// self-assignment harmless.
Message& Message::operator=(Message&& other) noexcept {
    std::swap(m_type, other.m_type);
    std::swap(m_frame, other.m_frame);
    std::swap(m_aligned_copy, other.m_aligned_copy);
    std::swap(m_verified_root, other.m_verified_root);
    return *this;
}

Message::~Message() = default;

// A failure to adopt the buffer does not throw but leaves the type UNSET, so callers have to check
// the type.
Message::Message(flatbuffers::FlatBufferBuilder& builder) : m_type(UNSET) {
    adopt_builder_buffer(builder);
}

Message::Message(MessageType type, const std::string& client_uid, uint32_t value, const std::string& text)
    : m_type(UNSET) {
    const auto request_code = simple_request_code(type);
    const auto reply_code = simple_reply_code(type);
    // Only types with a simple request or reply code can be built here; blocks and batches need
    // the builder constructor.
    if (!request_code && !reply_code) {
        throw std::runtime_error("Invalid MessageType for simple message constructor.");
    }

    flatbuffers::FlatBufferBuilder builder(256);
    flatbuffers::Offset<flatbuffers::String> text_offset;
    // An empty text leaves the field out of the table, and an empty client uid below does the
    // same.
    if (!text.empty()) {
        text_offset = builder.CreateString(text.c_str());
    }
    flatbuffers::Offset<void> content;
    vexil_ipc::Content content_type;
    // Union() drops the static type of the content, so the content type must be set in the same
    // branch. check_message_type relies on it to pick the table to read.
    if (request_code) {
        content = vexil_ipc::CreateSimpleRequestData(
                          builder, static_cast<vexil_ipc::SimpleRequestType>(*request_code), value, text_offset)
                          .Union();
        content_type = vexil_ipc::Content_SimpleRequestData;
    } else {
        content = vexil_ipc::CreateSimpleReplyData(
                          builder, static_cast<vexil_ipc::SimpleReplyType>(*reply_code), value, text_offset)
                          .Union();
        content_type = vexil_ipc::Content_SimpleReplyData;
    }
    flatbuffers::Offset<flatbuffers::String> uid_offset;
    if (!client_uid.empty()) {
        // The length is passed along, so a uid containing zero bytes is kept whole.
        uid_offset = builder.CreateString(client_uid.data(), client_uid.size());
    }
    const vexil_ipc::ProtocolVersion version(CURRENT_VERSION_MAJOR, CURRENT_VERSION_MINOR, CURRENT_VERSION_PATCH);
    const auto root = vexil_ipc::CreateMessageData(builder, &version, uid_offset, content_type, content);
    // Also writes the file identifier that the receiving constructor looks for.
    vexil_ipc::FinishMessageDataBuffer(builder, root);
    adopt_builder_buffer(builder);
}

Message::Message(zmq::message_t&& frame) : m_type(UNSET) {
    // The identifier sits in bytes 4 to 7, so the size has to be tested before it is read. A frame
    // that is too short leaves the message UNSET.
    if (frame.size() < MIN_FRAME_SIZE) {
        return;
    }
    if (!vexil_ipc::MessageDataBufferHasIdentifier(frame.data())) {
        m_type = INVALID_PROTOCOL;
        return;
    }
    // The frame is taken over only after both tests, so a rejected one stays with the caller.
    m_frame = std::make_unique<zmq::message_t>();
    m_frame->move(frame);
    // A throw here leaves the constructor, and the member frame is freed with it.
    m_type = check_message_type(get_message_data());
}

void Message::adopt_builder_buffer(flatbuffers::FlatBufferBuilder& builder) {
    try {
        auto holder = std::make_unique<flatbuffers::DetachedBuffer>(builder.Release());
        if (holder->size() < MIN_FRAME_SIZE) {
            return;
        }
        // ZeroMQ does not call the release function when it fails to make the frame, so the
        // holder stays ours until the frame exists.
        auto frame =
                std::make_unique<zmq::message_t>(holder->data(), holder->size(), &free_builder_buffer, holder.get());
        // From here the frame owns the holder through its release function; keeping it here as
        // well would free the buffer twice.
        holder.release();
        m_frame = std::move(frame);
        // Our own buffer: classified without verification.
        m_type = check_message_type(vexil_ipc::GetMessageData(m_frame->data()));
    } catch (const std::exception&) {
        m_frame.reset();
        m_type = UNSET;
    }
}

void Message::free_builder_buffer(void* /*data*/, void* hint) {
    // The holder's destructor returns the buffer to the builder's allocator and deletes that
    // allocator when the builder owned it; the holder is the only owner, so this runs once.
    delete static_cast<flatbuffers::DetachedBuffer*>(hint);
}

Message Message::copy() const {
    Message result;
    result.m_type = m_type;
    if (m_frame) {
        // Duplicates the bytes, so the result does not depend on this message. The cached root is
        // not passed on, as it points into this message's bytes; the copy verifies again on its
        // first read.
        result.m_frame = m_frame->size() > 0 ? std::make_unique<zmq::message_t>(m_frame->data(), m_frame->size())
                                             : std::make_unique<zmq::message_t>();
    }
    return result;
}

Message Message::shared_copy() const {
    Message result;
    result.m_type = m_type;
    if (m_frame) {
        result.m_frame = std::make_unique<zmq::message_t>();
        // ZeroMQ lets both frames share a large payload by reference count, so neither message may
        // write to its bytes.
        result.m_frame->copy(*m_frame);
    }
    return result;
}

void Message::transfer_to_zmq(zmq::message_t& out) {
    if (!m_frame) {
        // Whatever out held is replaced by an empty frame.
        out.rebuild();
        return;
    }
    out.move(*m_frame);
    // After the handover this object is reset to the state of a default-made message. The root has
    // to go too, since the bytes it pointed to now belong to out.
    m_frame.reset();
    m_type = UNSET;
    m_aligned_copy.clear();
    m_verified_root = nullptr;
}

// The first successful call stores the root, and perhaps an aligned copy, although the method is
// const, so threads must not share a message without locking. A failed verification stores no
// root, and the next call tries again.
const vexil_ipc::MessageData* Message::get_message_data() const {
    if (!m_frame) {
        throw std::runtime_error("Cannot read the data of an empty message.");
    }
    // A frame's bytes never change, so one verification holds while the message keeps them.
    if (m_verified_root != nullptr) {
        return m_verified_root;
    }
    const auto* bytes = static_cast<const uint8_t*>(m_frame->data());
    const size_t size = m_frame->size();
    // FlatBuffers reads numbers in place and needs them aligned. A frame at address 0x1008 is 8
    // bytes off and is copied; one at 0x1010 is read directly.
    if (reinterpret_cast<uintptr_t>(bytes) % FRAME_ALIGNMENT != 0) {
        if (m_aligned_copy.empty()) {
            m_aligned_copy.assign(bytes, size);
        }
        bytes = m_aligned_copy.data();
    }
    m_verified_root = verify_message_data(bytes, size);
    return m_verified_root;
}

const vexil_ipc::MessageData* verify_message_data(const uint8_t* bytes, size_t size) {
    // The verifier cannot address a buffer this large.
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        throw std::runtime_error(INVALID_DATA);
    }
    // The last argument makes the verifier check alignment as well, which is why get_message_data
    // hands over aligned bytes.
    flatbuffers::Verifier verifier(bytes, size, VERIFIER_MAX_DEPTH, VERIFIER_MAX_TABLES, true);
    if (!vexil_ipc::VerifyMessageDataBuffer(verifier)) {
        throw std::runtime_error(INVALID_DATA);
    }
    const auto* root = vexil_ipc::GetMessageData(bytes);
    // The generated union verifier lets an unknown content type pass.
    if (root->content_type() > vexil_ipc::Content_MAX) {
        throw std::runtime_error(INVALID_DATA);
    }
    return root;
}

MessageType classify_message_data(const vexil_ipc::MessageData* data) {
    return Message::check_message_type(data);
}

vexil_ipc::ProtocolVersion Message::get_protocol_version() const {
    if (!m_frame || m_type == UNSET || m_type == INVALID_PROTOCOL) {
        return vexil_ipc::ProtocolVersion(0, 0, 0);
    }
    // Messages built from a builder were classified without verification, so this may be their
    // first one and can throw. A buffer without a version gives 0.0.0.
    const auto* version = get_message_data()->version();
    return version ? *version : vexil_ipc::ProtocolVersion(0, 0, 0);
}

MessageType Message::check_message_type(const vexil_ipc::MessageData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    // Absent content of any type is unreadable, so it is classified as nothing.
    switch (data->content_type()) {
    // For requests, replies, blocks and batches the content type only selects the table, and a
    // code inside it decides the message type. Configurations and statistics are settled by the
    // content type alone.
    case vexil_ipc::Content_SimpleRequestData:
        return simple_request_type(data->content_as_SimpleRequestData());
    case vexil_ipc::Content_SimpleReplyData:
        return simple_reply_type(data->content_as_SimpleReplyData());
    case vexil_ipc::Content_ReadBlockData:
        return read_block_type(data->content_as_ReadBlockData());
    case vexil_ipc::Content_ReadBatchData:
        return read_batch_type(data->content_as_ReadBatchData());
    case vexil_ipc::Content_ConfigData:
        return data->content() != nullptr ? RETURN_CONFIGS : UNSET;
    case vexil_ipc::Content_ServerStats:
        return data->content() != nullptr ? RETURN_STATISTICS : UNSET;
    default:
        return UNSET;
    }
}

MessageType Message::simple_request_type(const vexil_ipc::SimpleRequestData* data) {
    return data != nullptr ? request_type_from_code(static_cast<uint32_t>(data->type())) : UNSET;
}

MessageType Message::simple_reply_type(const vexil_ipc::SimpleReplyData* data) {
    return data != nullptr ? reply_type_from_code(static_cast<uint32_t>(data->type())) : UNSET;
}

MessageType Message::read_block_type(const vexil_ipc::ReadBlockData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    // Compared as a plain number, because a buffer can carry a value outside the enum; such a
    // value ends in the default branch as UNSET.
    switch (static_cast<uint32_t>(data->block_type())) {
    case vexil_ipc::ReadBlockType_first_raw_block:
        return PASS_FIRST_RAW_BLOCK;
    case vexil_ipc::ReadBlockType_next_raw_block:
        return PASS_NEXT_RAW_BLOCK;
    case vexil_ipc::ReadBlockType_first_called_block:
        return RETURN_FIRST_CALLED_BLOCK;
    case vexil_ipc::ReadBlockType_next_called_block:
        return RETURN_NEXT_CALLED_BLOCK;
    default:
        return UNSET;
    }
}

MessageType Message::read_batch_type(const vexil_ipc::ReadBatchData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    // Unknown batch types become UNSET in the same way as unknown block types.
    switch (static_cast<uint32_t>(data->type())) {
    case vexil_ipc::ReadBatchType_pass_batch:
        return PASS_READ_BATCH;
    case vexil_ipc::ReadBatchType_completed_batch:
        return RETURN_COMPLETED_BATCH;
    default:
        return UNSET;
    }
}

}  // namespace ipc_tools
