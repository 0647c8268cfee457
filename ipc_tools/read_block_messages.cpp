/*
 * Turns reads into finished protocol messages, either one message per block of samples or one
 * message for a whole batch. Both paths first add up the size of the content, create a builder of
 * that size, let append_read_block_data write the samples, and end in finish_message, which adds
 * the client id and version and hands the buffer to a Message. Nothing is kept between calls.
 */
#include "ipc_tools/read_block_messages.h"

#include "ipc_tools/fbbuilder_read_helper.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace ipc_tools {

namespace {

// The root table, version, file identifier and padding around the content, besides the client id.
constexpr size_t MESSAGE_EXTRA_BYTES = 128;
// Offset of one read in the vector of a batch.
constexpr size_t BATCH_ENTRY_BYTES = sizeof(flatbuffers::uoffset_t);

// The builder gets all the room a message needs up front, so that the samples, copied first, are
// never moved by a growing buffer.
size_t builder_size(size_t content_bytes, const std::string& client_uid) {
    // The content is compared with limit - extra because adding first could wrap when
    // content_bytes is SIZE_MAX. With a 36-byte uid, 8000 content bytes give 8000 + 128 + 36 =
    // 8164.
    const size_t limit = FLATBUFFERS_MAX_BUFFER_SIZE;
    const size_t extra = MESSAGE_EXTRA_BYTES + client_uid.size();
    return content_bytes > limit - extra ? limit : content_bytes + extra;
}

Message finish_message(flatbuffers::FlatBufferBuilder& builder, const std::string& client_uid,
                       vexil_ipc::Content content_type, flatbuffers::Offset<void> content) {
    // FlatBuffers cannot build a string while a table is open, so the uid, like the content, is
    // complete before the root table starts.
    const auto uid = builder.CreateString(client_uid);
    const vexil_ipc::ProtocolVersion version(CURRENT_VERSION_MAJOR, CURRENT_VERSION_MINOR, CURRENT_VERSION_PATCH);
    vexil_ipc::FinishMessageDataBuffer(builder,
                                       vexil_ipc::CreateMessageData(builder, &version, uid, content_type, content));
    return Message(builder);
}

}  // namespace

size_t raw_block_count(size_t num_samples, size_t block_size) {
    if (block_size == 0 || block_size > MAX_BLOCK_SIZE) {
        throw std::invalid_argument("Block size must be between 1 and " + std::to_string(MAX_BLOCK_SIZE) +
                                    " samples: " + std::to_string(block_size));
    }
    // Rounds up without adding to num_samples, which could overflow: 10 samples in blocks of 4
    // give 2 + 1 = 3. A read without samples still gets one empty block.
    return std::max<size_t>(1, num_samples / block_size + (num_samples % block_size != 0 ? 1 : 0));
}

std::vector<Message> create_raw_block_messages(const interfaces::ReadHolder& read, size_t block_size,
                                               const std::string& client_uid) {
    const size_t num_samples = read.metadata.get<read_data::duration>();
    const size_t block_count = raw_block_count(num_samples, block_size);
    std::vector<Message> messages;
    messages.reserve(block_count);
    size_t offset = 0;
    for (size_t index = 0; index < block_count; ++index) {
        // Only the last block may be shorter: 10 samples in blocks of 4 give lengths 4, 4, 2 at
        // offsets 0, 4, 8.
        const size_t length = std::min(block_size, num_samples - offset);
        // Each block needs a builder of its own, since the message takes the buffer away from it.
        flatbuffers::FlatBufferBuilder builder(builder_size(read_block_data_size(read, length), client_uid));
        const auto block = append_read_block_data(builder, read, length, index, block_count, offset);
        messages.push_back(finish_message(builder, client_uid, vexil_ipc::Content_ReadBlockData, block.Union()));
        offset += length;
    }
    return messages;
}

Message create_read_batch_message(const std::vector<interfaces::ReadHolder>& reads, const std::string& client_uid) {
    std::vector<const interfaces::ReadHolder*> pointers;
    pointers.reserve(reads.size());
    for (const auto& read : reads) {
        pointers.push_back(&read);
    }
    return create_read_batch_message(pointers, client_uid);
}

Message create_read_batch_message(const std::vector<const interfaces::ReadHolder*>& reads,
                                  const std::string& client_uid) {
    size_t content_bytes = 0;
    for (const auto* read : reads) {
        const size_t bytes =
                read_block_data_size(*read, read->metadata.get<read_data::duration>()) + BATCH_ENTRY_BYTES;
        // The sum saturates instead of wrapping, and builder_size then cuts it to the FlatBuffers
        // limit.
        content_bytes = bytes > SIZE_MAX - content_bytes ? SIZE_MAX : content_bytes + bytes;
    }
    flatbuffers::FlatBufferBuilder builder(builder_size(content_bytes, client_uid));
    std::vector<flatbuffers::Offset<vexil_ipc::ReadBlockData>> blocks;
    blocks.reserve(reads.size());
    for (const auto* read : reads) {
        blocks.push_back(append_read_block_data(builder, *read, read->metadata.get<read_data::duration>(), 0, 1, 0));
    }
    // The vector of offsets can be written only once every block is complete, and before the batch
    // table is opened.
    const auto batch = vexil_ipc::CreateReadBatchData(builder, vexil_ipc::ReadBatchType_pass_batch,
                                                      builder.CreateVector(blocks));
    return finish_message(builder, client_uid, vexil_ipc::Content_ReadBatchData, batch.Union());
}

}  // namespace ipc_tools
