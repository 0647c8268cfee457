/*
 * Tells NumPy the names, types and offsets of the fields of AlignResults, so that alignment rows
 * can reach Python as a structured array.
 */
#include "python/align_results.h"

#include <pybind11/numpy.h>

namespace pyrelay {

void register_align_results_dtype() {
    PYBIND11_NUMPY_DTYPE(apps::AlignResults, genome, direction, genome_start, genome_end,
                         strand_start, strand_end, num_events, num_insertions, num_deletions,
                         num_aligned, num_correct, coverage, identity, accuracy, score, bed_hits,
                         mapping_quality, secondary_alignment, supplementary_alignment);
}

}  // namespace pyrelay
