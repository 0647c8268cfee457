/*
 * Builds alignment tables, restores them from a read's data set and turns them into metadata. A
 * new table takes its layout from the constant column list, while a stored one is rebuilt from the
 * field descriptions it carries and filled by one bulk copy once the row widths agree. The
 * metadata step works on such a restored copy, so it inherits those checks. Column names tie the
 * layout to the key lists, so a rename must reach both. No state is kept between calls.
 */
#include "interfaces/read_alignment.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace interfaces {

namespace {

using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::DataTable;

// The sizes in the list below add up to 316 bytes, so a 320-byte row has four that belong to no
// column. Offsets therefore have to come from the table, not from summing sizes.
struct Column {
    const char* name;
    DataSetType type;
    // In bytes; for the genome name it is the whole field, so a name of 253 characters leaves no
    // room for a NUL.
    size_t size;
};

// The row layout shared with pyrelay's 320-byte record; order decides the offsets.
constexpr Column ALIGNMENT_COLUMNS[] = {
    {"Genome", DataSetType::fixed_string, 253},
    {"Direction", DataSetType::int8, 1},
    {"GenomeStart", DataSetType::int32, 4},
    {"GenomeEnd", DataSetType::int32, 4},
    {"StrandStart", DataSetType::int32, 4},
    {"StrandEnd", DataSetType::int32, 4},
    {"NumEvents", DataSetType::int32, 4},
    {"NumInsertions", DataSetType::int32, 4},
    {"NumDeletions", DataSetType::int32, 4},
    {"NumAligned", DataSetType::int32, 4},
    {"NumCorrect", DataSetType::int32, 4},
    {"Coverage", DataSetType::float32, 4},
    {"Identity", DataSetType::float32, 4},
    {"Accuracy", DataSetType::float32, 4},
    {"StrandScore", DataSetType::int32, 4},
    {"BedHits", DataSetType::int32, 4},
    {"MappingQuality", DataSetType::int32, 4},
    {"IsSecondary", DataSetType::uint8, 1},
    {"IsSupplementary", DataSetType::uint8, 1},
};

// Pairs a table column with the metadata key that receives its first-row value.
struct MetadataColumn {
    const char* column;
    const char* key;
};

// Each column here must be int32 in the layout, since the values are read through an int32_t view;
// the float list has the same tie to float32.
constexpr MetadataColumn INT_COLUMNS[] = {
    {"GenomeStart", "alignment_genome_start"},   {"GenomeEnd", "alignment_genome_end"},
    {"StrandStart", "alignment_strand_start"},   {"StrandEnd", "alignment_strand_end"},
    {"NumEvents", "alignment_num_events"},       {"NumInsertions", "alignment_num_insertions"},
    {"NumDeletions", "alignment_num_deletions"}, {"NumAligned", "alignment_num_aligned"},
    {"NumCorrect", "alignment_num_correct"},
};
constexpr MetadataColumn FLOAT_COLUMNS[] = {
    {"Coverage", "alignment_coverage"},
    {"Identity", "alignment_identity"},
    {"Accuracy", "alignment_accuracy"},
};
// Inserted after the floats. The keys do not always follow the column name: StrandScore goes to
// alignment_score.
constexpr MetadataColumn LATE_INT_COLUMNS[] = {
    {"StrandScore", "alignment_score"},
    {"MappingQuality", "alignment_mapping_quality"},
    {"BedHits", "alignment_bed_hits"},
};

// Counts elements, it does not add them up: 0, 1, 2 gives 2, not 3.
template <typename Count>
int32_t count_non_zero(const brim::data_wrappers::v2::VecView<const Count>& column) {
    int32_t count = 0;
    for (size_t i = 0; i < column.size; ++i) {
        count += column[i] != 0 ? 1 : 0;
    }
    return count;
}

}  // namespace

// True for an empty table as well, which copy_alignment_results_to_metadata refuses, so a caller
// cannot rely on this test alone.
bool ReadAlignmentHelper::read_holder_contains_alignment_data(const ReadHolder& read) {
    return read.datasets.contains(dataset::align_results);
}

// The columns go in before the rows are allocated, because the row size depends on them.
DataTable ReadAlignmentHelper::create_alignment_table(size_t rows) {
    DataTable table;
    for (const Column& column : ALIGNMENT_COLUMNS) {
        table.add_field(column.name, column.type, column.size);
    }
    table.allocate_rows(rows);
    return table;
}

// Uses the stored field list instead of the constant layout, so the result has whatever columns
// the data set declares; the width test compares the data set with itself, not with the 320-byte
// row.
DataTable ReadAlignmentHelper::create_alignment_table_from_read_holder(const ReadHolder& read) {
    auto it = read.datasets.find(dataset::align_results);
    if (it == read.datasets.end()) {
        throw std::runtime_error("Could not find align results in read holder");
    }
    const auto& results = it->second;
    const auto fields = results.fields;
    const void* rows = results.data;
    const size_t count = results.count;

    DataTable table;
    for (const auto& field : fields) {
        table.add_field(field.name, field.type, field.size);
    }
    table.allocate_rows(count);
    // The bulk copy below reads row_size * count bytes: the stored rows must be that wide.
    if (results.element_size != table.row_size || (count > 0 && rows == nullptr)) {
        throw std::runtime_error("Align results rows do not match their fields");
    }
    // With no rows the source pointer may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!table.data.empty()) {
        std::memcpy(table.data.data(), rows, table.data.size());
    }
    return table;
}

// A missing or empty table throws before the first insert, so the metadata is then unchanged. The
// row test also guards every [0] below.
void ReadAlignmentHelper::copy_alignment_results_to_metadata(ReadHolder& read) {
    const DataTable table = create_alignment_table_from_read_holder(read);
    if (table.num_rows == 0) {
        throw std::runtime_error("Align results in read holder have no rows");
    }
    auto& metadata = read.metadata;

    // The column holds a character code: a stored 43 becomes "+".
    const std::string direction(1, static_cast<char>(table.view_field<int8_t>("Direction")[0]));
    // The name ends at its NUL, or at the field's size when a server filled every byte.
    const auto& genome_field = table.fields.at(table.index.at("Genome"));
    // No row offset is added, so this points at the first row's name.
    const char* genome = table.data.data() + genome_field.offset;
    metadata.insert("alignment_genome", std::string(genome, strnlen(genome, genome_field.size)));
    metadata.insert("alignment_direction", direction);

    for (const auto& [column, key] : INT_COLUMNS) {
        metadata.insert<int32_t>(key, table.view_field<int32_t>(column)[0]);
    }
    for (const auto& [column, key] : FLOAT_COLUMNS) {
        metadata.insert<float>(key, table.view_field<float>(column)[0]);
    }
    for (const auto& [column, key] : LATE_INT_COLUMNS) {
        metadata.insert<int32_t>(key, table.view_field<int32_t>(column)[0]);
    }

    // Unlike the values above, the counts run over all rows: flags of 0, 1, 1 give a secondary
    // count of 2.
    const int32_t alignments = count_non_zero(table.view_field<int32_t>("GenomeStart"));
    const int32_t secondary = count_non_zero(table.view_field<uint8_t>("IsSecondary"));
    const int32_t supplementary = count_non_zero(table.view_field<uint8_t>("IsSupplementary"));
    metadata.insert<int32_t>("alignment_num_alignments", alignments);
    metadata.insert<int32_t>("alignment_num_secondary_alignments", secondary);
    metadata.insert<int32_t>("alignment_num_supplementary_alignments", supplementary);
}

}  // namespace interfaces

