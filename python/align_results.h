#pragma once
// AlignResults: one row of a read's alignment table as Python sees it, a 320-byte NumPy record.
// Rows of the table the library builds have this layout, so they are copied byte for byte.
// register_align_results_dtype runs once, at import, with the interpreter lock held.

#include <cstddef>
#include <cstdint>

namespace apps {

struct AlignResults {
    char genome[254];
    char direction[2];
    int32_t genome_start;
    int32_t genome_end;
    int32_t strand_start;
    int32_t strand_end;
    int32_t num_events;
    int32_t num_insertions;
    int32_t num_deletions;
    int32_t num_aligned;
    int32_t num_correct;
    float coverage;
    float identity;
    float accuracy;
    int32_t score;
    int32_t bed_hits;
    int32_t mapping_quality;
    uint8_t secondary_alignment;
    uint8_t supplementary_alignment;
};

static_assert(sizeof(AlignResults) == 320);
static_assert(offsetof(AlignResults, direction) == 254);
static_assert(offsetof(AlignResults, genome_start) == 256);
static_assert(offsetof(AlignResults, num_correct) == 288);
static_assert(offsetof(AlignResults, coverage) == 292);
static_assert(offsetof(AlignResults, accuracy) == 300);
static_assert(offsetof(AlignResults, score) == 304);
static_assert(offsetof(AlignResults, mapping_quality) == 312);
static_assert(offsetof(AlignResults, secondary_alignment) == 316);
static_assert(offsetof(AlignResults, supplementary_alignment) == 317);

}  // namespace apps

namespace pyrelay {

// Makes the record known to NumPy; loads NumPy on first use.
void register_align_results_dtype();

}  // namespace pyrelay
