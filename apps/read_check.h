#pragma once
// The check the client makes of every read before passing it: the data set and metadata keys the
// server needs, and the read id as text that can name the read's SAM line, since it also names
// the strand. Internal to the library; stateless, callable from any thread on reads that no other
// thread changes.

#include "interfaces/read_holder.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace apps {

// The longest read name SAM and BAM readers take.
constexpr size_t MAX_SAM_READ_NAME_LENGTH = 254;

/// Why `read_id` cannot name a SAM line, or the empty text when it can: it is empty, longer than
/// MAX_SAM_READ_NAME_LENGTH bytes, holds a control character (below 0x20, or 0x7f; a tab or line
/// break would shift or split the line), or begins with '@' (the line would read as a header
/// line). Spaces, '*', '@' after the first character and bytes above 0x7f are taken: SAM readers
/// give them back unchanged.
[[nodiscard]] std::string sam_read_name_problem(std::string_view read_id);

/// True when the read can be passed; `message` is then left as it was. Otherwise `message`
/// becomes "Missing data in ReadHolder object:" followed by one text per failed check, in this
/// order: raw_data data set, "read_id" (present, then text, then a SAM read name), "daq_offset",
/// "daq_scaling", "sampling_rate", "start_time", and for a duplex configuration "channel", "mux"
/// and "run_id". Only "read_id" is checked for its type and value.
[[nodiscard]] bool check_read(const interfaces::ReadHolder& read, bool duplex, std::string& message);

}  // namespace apps
