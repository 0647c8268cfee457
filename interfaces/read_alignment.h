#pragma once
// ReadAlignmentHelper: static operations over a read's alignment results, kept as a table of
// 320-byte rows in the read's align_results data set (pyrelay reads the rows in place, so the
// layout is fixed). Stateless; calls on different reads may run on different threads.

#include "data_wrappers/data_table.h"
#include "interfaces/read_holder.h"

#include <cstddef>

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
};

}  // namespace interfaces
