#pragma once
// How a list of reads becomes entries of the read buffer's queue: reads too short to send, reads
// sent alone as raw blocks, and batches of reads that together fit one block. Pure functions;
// the plan points into the caller's list and moves nothing, so the list stays whole until the
// caller takes its reads.

#include "interfaces/read_holder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace seq_relay {

// A read of at most this many samples is never sent: it goes straight to the output queue.
inline constexpr uint64_t MAX_SHORT_READ_SAMPLES = 99;

struct ReadEntryPlan {
    // In list order.
    std::vector<interfaces::ReadList::iterator> short_reads;
    // Reads longer than a block, and a batch's only read, in the order they were met.
    std::vector<interfaces::ReadList::iterator> single_reads;
    // Each batch holds its reads in list order and at most a block of samples in total.
    std::vector<std::vector<interfaces::ReadList::iterator>> batches;

    [[nodiscard]] size_t num_entries() const { return single_reads.size() + batches.size(); }
};

// The read's "duration" (uint64): its number of samples. std::out_of_range
// "Key 'duration' not found." when it is missing or of another type.
[[nodiscard]] uint64_t read_duration(const interfaces::ReadHolder& read);

// Walks the list once: short reads aside, reads longer than block_size alone, the others gathered
// in list order into batches of at most block_size samples; a batch closed with a single read
// sends that read alone. Throws as read_duration does.
[[nodiscard]] ReadEntryPlan plan_read_entries(interfaces::ReadList& reads, size_t block_size);

}  // namespace seq_relay
