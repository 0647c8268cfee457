#pragma once
// The check the client makes of every read before passing it: the data set and metadata keys the
// server needs, and the read id as text, since it also names the strand. Internal to the
// library; stateless, callable from any thread on reads that no other thread changes.

#include "interfaces/read_holder.h"

#include <string>

namespace apps {

/// True when the read can be passed; `message` is then left as it was. Otherwise `message`
/// becomes "Missing data in ReadHolder object:" followed by one text per failed check, in this
/// order: raw_data data set, "read_id" (present, then text), "daq_offset", "daq_scaling",
/// "sampling_rate", "start_time", and for a duplex configuration "channel", "mux" and "run_id".
/// Only "read_id" is checked for its type.
[[nodiscard]] bool check_read(const interfaces::ReadHolder& read, bool duplex, std::string& message);

}  // namespace apps
