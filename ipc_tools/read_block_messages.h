#pragma once
// The messages that carry a read's raw signal to the server: one PASS_FIRST/NEXT_RAW_BLOCK
// message per block of at most block_size samples, or one PASS_READ_BATCH message holding whole
// reads. Each builder is sized up front so that the samples are copied once and the finished
// buffer is adopted without another copy. Stateless; the caller owns the reads and the messages.

#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ipc_tools {

// Largest block size: its samples and the read's metadata must fit one FlatBuffers buffer, which
// cannot reach 2 GiB.
inline constexpr size_t MAX_BLOCK_SIZE = (FLATBUFFERS_MAX_BUFFER_SIZE - (size_t{1} << 20)) / sizeof(int16_t);

// Number of blocks of at most block_size samples that hold num_samples samples (at least one).
// Throws std::invalid_argument for a block size of 0 or above MAX_BLOCK_SIZE.
[[nodiscard]] size_t raw_block_count(size_t num_samples, size_t block_size);

// The raw-block messages of a read whose "duration" (uint64) gives its number of samples, in
// block order, addressed to client_uid. Each builder starts with room for its whole message.
// Errors of the block writer pass on; a message whose frame
// could not be made is left empty with type UNSET.
[[nodiscard]] std::vector<Message> create_raw_block_messages(const interfaces::ReadHolder& read, size_t block_size,
                                                             const std::string& client_uid);

// One PASS_READ_BATCH message holding each read whole, as block 0 of 1, in order.
[[nodiscard]] Message create_read_batch_message(const std::vector<interfaces::ReadHolder>& reads,
                                                const std::string& client_uid);
// The same for reads that stay where they are; no pointer may be null.
[[nodiscard]] Message create_read_batch_message(const std::vector<const interfaces::ReadHolder*>& reads,
                                                const std::string& client_uid);

}  // namespace ipc_tools
