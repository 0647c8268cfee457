#pragma once
// ReadAlignmentHelper: static operations over a read's alignment results, kept as a table of
// 320-byte rows in the read's align_results data set (pyrelay reads the rows in place, so the
// layout is fixed). Stateless; calls on different reads may run on different threads.

#include "data_wrappers/data_table.h"
#include "interfaces/read_holder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace interfaces {

// Views of every column of an alignment table, for filling it (over a DataTable) or reading it
// (over a const one) row by row. Valid while the table keeps its rows.
template <typename Table>
struct AlignmentColumns {
    template <typename T>
    using View = brim::data_wrappers::v2::VecView<std::conditional_t<std::is_const_v<Table>, const T, T>>;

    explicit AlignmentColumns(Table& table)
        : genome(table.template view_field<char>("Genome")),
          direction(table.template view_field<int8_t>("Direction")),
          genome_start(table.template view_field<int32_t>("GenomeStart")),
          genome_end(table.template view_field<int32_t>("GenomeEnd")),
          strand_start(table.template view_field<int32_t>("StrandStart")),
          strand_end(table.template view_field<int32_t>("StrandEnd")),
          num_events(table.template view_field<int32_t>("NumEvents")),
          num_insertions(table.template view_field<int32_t>("NumInsertions")),
          num_deletions(table.template view_field<int32_t>("NumDeletions")),
          num_aligned(table.template view_field<int32_t>("NumAligned")),
          num_correct(table.template view_field<int32_t>("NumCorrect")),
          coverage(table.template view_field<float>("Coverage")),
          identity(table.template view_field<float>("Identity")),
          accuracy(table.template view_field<float>("Accuracy")),
          strand_score(table.template view_field<int32_t>("StrandScore")),
          bed_hits(table.template view_field<int32_t>("BedHits")),
          mapping_quality(table.template view_field<int32_t>("MappingQuality")),
          is_secondary(table.template view_field<uint8_t>("IsSecondary")),
          is_supplementary(table.template view_field<uint8_t>("IsSupplementary")) {}

    // The fixed-size name field byte-wise: &genome[row] is the row's name.
    View<char> genome;
    View<int8_t> direction;
    View<int32_t> genome_start, genome_end, strand_start, strand_end;
    View<int32_t> num_events, num_insertions, num_deletions, num_aligned, num_correct;
    View<float> coverage, identity, accuracy;
    View<int32_t> strand_score, bed_hits, mapping_quality;
    View<uint8_t> is_secondary, is_supplementary;
};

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
