/*
 * Sorts a list of reads by sample count into short reads, reads sent alone and batches that fit
 * one block, in a single pass that records iterators into the caller's list.
 */
#include "seq_relay/read_entry_plan.h"

namespace seq_relay {

uint64_t read_duration(const interfaces::ReadHolder& read) {
    return read.metadata.get<read_data::duration>();
}

ReadEntryPlan plan_read_entries(interfaces::ReadList& reads, size_t block_size) {
    ReadEntryPlan plan;
    std::vector<interfaces::ReadList::iterator> batch;
    uint64_t batch_samples = 0;
    const auto close_batch = [&] {
        if (batch.size() == 1) {
            plan.single_reads.push_back(batch.front());
        } else if (!batch.empty()) {
            plan.batches.push_back(std::move(batch));
        }
        // The vector may just have been moved from, so clear() brings it back to a known empty
        // state before it gathers the next batch.
        batch.clear();
    };
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const uint64_t samples = read_duration(*it);
        if (samples <= MAX_SHORT_READ_SAMPLES) {
            plan.short_reads.push_back(it);
        } else if (samples > block_size) {
            plan.single_reads.push_back(it);
        } else {
            // batch_samples never exceeds block_size, so the test cannot wrap.
            if (samples > block_size - batch_samples) {
                // With a block_size of 1000, reads of 600, 300 and 200 samples bring batch_samples
                // to 900, and 200 > 100 then closes {600, 300} before the third read opens a new
                // batch.
                close_batch();
                batch_samples = 0;
            }
            batch_samples += samples;
            batch.push_back(it);
        }
    }
    // The last batch is kept as a batch even when it holds one read.
    if (!batch.empty()) {
        plan.batches.push_back(std::move(batch));
    }
    return plan;
}

}  // namespace seq_relay
