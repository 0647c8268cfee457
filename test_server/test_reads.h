#pragma once
// Reads for tests and benchmarks of the protocol: raw signal 0, 1, 2, ... with the metadata that a
// raw block needs. Stateless.

#include "interfaces/read_holder.h"

#include <cstddef>
#include <cstdint>

namespace test_server {

// A read of `samples` int16 samples counting up from 0 (wrapping), with "duration",
// "daq_offset" 4.5, "daq_scaling" 0.25, "read_id" "read-<tag>", "strand_id" "strand-<tag>" and
// "sampling_rate" 5000.
interfaces::ReadHolder make_raw_read(uint64_t read_tag, size_t samples);

}  // namespace test_server
