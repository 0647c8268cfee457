/*
 * Makes a synthetic raw read by moving a counting int16 signal into the raw dataset and describing
 * it in the metadata under the same tag.
 */
#include "test_server/test_reads.h"

#include <numeric>
#include <string>
#include <vector>

namespace test_server {

interfaces::ReadHolder make_raw_read(uint64_t read_tag, size_t samples) {
    interfaces::ReadHolder read;
    read.read_tag = read_tag;
    std::vector<int16_t> signal(samples);
    // The counter is an int16, so past 32767 it wraps: sample 40000 holds -25536.
    std::iota(signal.begin(), signal.end(), int16_t{0});
    read.datasets[dataset::raw_data].own(std::move(signal), 0, 0);
    auto& metadata = read.metadata;
    metadata.insert<uint64_t>("duration", samples);
    metadata.insert<float>("daq_offset", 4.5f);
    metadata.insert<float>("daq_scaling", 0.25f);
    metadata.insert("read_id", "read-" + std::to_string(read_tag));
    metadata.insert("strand_id", "strand-" + std::to_string(read_tag));
    metadata.insert<float>("sampling_rate", 5000.0f);
    return read;
}

}  // namespace test_server
