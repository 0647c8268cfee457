#pragma once
// Completed reads as Python sees them: one list of read dictionaries per submitted read, each
// dictionary made by read_to_dict, with the SAM text of the read under "alignment_sam_record" in
// its metadata when the read has alignment data or base-modification probabilities.
//
// Reads are converted one by one, so a read that cannot be converted costs no other read: text
// that is not UTF-8 comes back decoded with surrogateescape, a read whose SAM text cannot be made
// comes back without it, a read whose dictionary cannot be made (a data set whose size disagrees
// with its type) is left out. Each of these is reported as a RuntimeWarning naming the read's tags
// (and the key of the text) once the list is complete; a filter that makes the warning an error
// sends it to sys.unraisablehook instead of dropping the list. Call with the interpreter lock held;
// the result owns copies of everything, the reads stay with the caller.

#include "apps/read.h"

#include <pybind11/pybind11.h>

#include <vector>

namespace pyrelay {

// Threshold of the modified-base calls written to the SAM text, in percent.
inline constexpr float SAM_MODBASE_THRESHOLD_PERCENT = 5.0f;

[[nodiscard]] pybind11::list completed_reads_to_list(const std::vector<std::vector<apps::Read>>& groups);

}  // namespace pyrelay
