// Called-read reconstruction under arbitrary frames: whatever a server returns as a called block
// or a completed batch must rebuild a read or end in an error state, never in a crash, an
// out-of-bounds read or a data set that claims more than it holds.

#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"
#include "seq_relay/called_read_reconstruction.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// A stored matrix or vector must hold what its shape declares.
void check_datasets(const interfaces::ReadHolder& read) {
    for (const auto& [key, data] : read.datasets) {
        if (data.rows != 0 && data.rows * data.cols != data.count) {
            std::abort();
        }
    }
}

void rebuild(const vexil_ipc::ReadBlockData& block) {
    interfaces::ReadHolder read;
    read.read_tag = block.read_tag();
    seq_relay::CalledReadReconstruction reconstruction;
    // The same block again stands for a further one. The read: 100000 samples, sent in the
    // smallest blocks, so that a reply may announce millions of blocks.
    if (reconstruction.read_first_block(block, 100'000, 1) && reconstruction.append_block(block) &&
        reconstruction.finish()) {
        reconstruction.merge_into(read);
        check_datasets(read);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ipc_tools::AlignedBytes bytes;
    bytes.assign(data, size);
    const vexil_ipc::MessageData* root = nullptr;
    try {
        root = ipc_tools::verify_message_data(bytes.data(), bytes.size());
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (const auto* block = root->content_as_ReadBlockData()) {
        rebuild(*block);
    }
    if (const auto* batch = root->content_as_ReadBatchData(); batch != nullptr && batch->reads() != nullptr) {
        for (const auto* block : *batch->reads()) {
            rebuild(*block);
        }
    }
    return 0;
}
