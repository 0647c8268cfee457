#pragma once
// ReadAlignmentHelper: static operations over a read's alignment results, kept as a table of
// 320-byte rows in the read's align_results data set (pyrelay reads the rows in place, so the
// layout is fixed). Stateless; calls on different reads may run on different threads.

#include "data_wrappers/data_table.h"
#include "interfaces/read_holder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace interfaces {

class ReadAlignmentHelper {
public:
    ReadAlignmentHelper() = delete;

    [[nodiscard]] static bool read_holder_contains_alignment_data(const ReadHolder& read);

    // The 19 alignment columns with `rows` zero-filled rows.
    [[nodiscard]] static brim::data_wrappers::v2::DataTable create_alignment_table(size_t rows);

    // A copy of the read's alignment table; std::runtime_error when the read has none or its
    // rows do not have the size of its fields.
    [[nodiscard]] static brim::data_wrappers::v2::DataTable create_alignment_table_from_read_holder(
        const ReadHolder& read);

    // Writes the twenty "alignment_*" keys: the first row's values and counts over all rows.
    static void copy_alignment_results_to_metadata(ReadHolder& read);

    // One SAM line (without its newline) and the BED lines that belong to it.
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };

    // The read as SAM text: the server's lines of an aligned read, or one unmapped line, the
    // first carrying the modified-base tags (calls at or above `threshold`), the move-table
    // tag when `with_moves` and the read tags. Never empty; throws on an unusable read.
    [[nodiscard]] static std::vector<AlignmentSamLine> extract_sam_and_bed_lines_from_read_holder(
        const ReadHolder& read, uint8_t threshold, bool with_moves);

    // The server's SAM and BED lines cut into one element per alignment row, unchanged; empty
    // when the read has no alignment table.
    [[nodiscard]] static std::vector<AlignmentSamLine>
    extract_alignment_sam_and_bed_lines_from_read_holder(const ReadHolder& read);
};

}  // namespace interfaces
