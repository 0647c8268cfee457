/*
 * Checks the table that holds a read's alignments and its way into the read's metadata. Tests
 * build a zeroed table, write single columns as raw bytes through the table's own field list, and
 * move it into a read under the align_results key. The helper then either copies the table back
 * out or turns it into alignment_ entries, with values from row 0 and counts taken over the rows.
 * Failing inputs must throw and leave the metadata empty.
 */
#include "interfaces/read_alignment.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::DataTable;
using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;

using test_support::thrown_text;

namespace {

// Writes a value of the column's own size into one row.
template <typename T>
void put(DataTable& table, size_t row, const char* column, T value) {
    // The index gives a column's position in fields; an unknown column name throws
    // std::out_of_range here.
    const auto& field = table.fields.at(table.index.at(column));
    // A size mismatch would make memcpy spill into the next column or fill only part of this one.
    // ASSERT leaves just this helper, so the calling test goes on after the failure.
    ASSERT_EQ(field.size, sizeof(T)) << column;
    std::memcpy(table.data.data() + row * table.row_size + field.offset, &value, sizeof(T));
}

// Relies on Genome being the first column, at offset 0. No terminator is written, so the end of a
// short name comes from the zeroed row, and a name must not exceed the field's 253 bytes.
void put_genome(DataTable& table, size_t row, const std::string& name) {
    std::memcpy(table.data.data() + row * table.row_size, name.data(), name.size());
}

// Takes the table by value so that a caller can move it in; its bytes then belong to the returned
// read.
ReadHolder read_with(DataTable table) {
    ReadHolder read;
    read.datasets[dataset::align_results].own(std::move(table));
    return read;
}

}  // namespace

// Pins sizes and offsets byte by byte, gaps included: Genome ends at 253 but Direction sits at
// 254, and the first int32 starts at 256. The two flags end at 318 and the row is filled up to
// 320.
TEST(ReadAlignmentTest, TableHasTheFixedRowLayout) {
    const struct {
        const char* name;
        DataSetType type;
        size_t size;
        size_t offset;
    } expected[] = {
        {"Genome", DataSetType::fixed_string, 253, 0},
        {"Direction", DataSetType::int8, 1, 254},
        {"GenomeStart", DataSetType::int32, 4, 256},
        {"GenomeEnd", DataSetType::int32, 4, 260},
        {"StrandStart", DataSetType::int32, 4, 264},
        {"StrandEnd", DataSetType::int32, 4, 268},
        {"NumEvents", DataSetType::int32, 4, 272},
        {"NumInsertions", DataSetType::int32, 4, 276},
        {"NumDeletions", DataSetType::int32, 4, 280},
        {"NumAligned", DataSetType::int32, 4, 284},
        {"NumCorrect", DataSetType::int32, 4, 288},
        {"Coverage", DataSetType::float32, 4, 292},
        {"Identity", DataSetType::float32, 4, 296},
        {"Accuracy", DataSetType::float32, 4, 300},
        {"StrandScore", DataSetType::int32, 4, 304},
        {"BedHits", DataSetType::int32, 4, 308},
        {"MappingQuality", DataSetType::int32, 4, 312},
        {"IsSecondary", DataSetType::uint8, 1, 316},
        {"IsSupplementary", DataSetType::uint8, 1, 317},
    };
    // A table without rows still has its full row size, so the layout does not depend on the row
    // count.
    const DataTable empty = ReadAlignmentHelper::create_alignment_table(0);
    EXPECT_EQ(empty.row_size, 320u);
    EXPECT_EQ(empty.num_rows, 0u);
    EXPECT_TRUE(empty.data.empty());

    const DataTable table = ReadAlignmentHelper::create_alignment_table(3);
    // Three rows of 320 bytes give 960, and new rows must be zeroed because the tests here leave
    // unset columns at zero.
    EXPECT_EQ(table.data, std::vector<char>(960, 0));
    // ASSERT rather than EXPECT, since the loop below indexes fields by the expected count and
    // would run past a shorter list.
    ASSERT_EQ(table.fields.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& field = table.fields[i];
        EXPECT_EQ(field.name, expected[i].name);
        EXPECT_EQ(field.type, expected[i].type) << field.name;
        EXPECT_EQ(field.size, expected[i].size) << field.name;
        EXPECT_EQ(field.offset, expected[i].offset) << field.name;
        EXPECT_EQ(table.index.at(field.name), i);
    }
}

TEST(ReadAlignmentTest, CopyingTheTableOutOfARead) {
    // An empty read must be reported by the check and refused by both copying functions with the
    // same text.
    ReadHolder without;
    EXPECT_FALSE(ReadAlignmentHelper::read_holder_contains_alignment_data(without));
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)ReadAlignmentHelper::create_alignment_table_from_read_holder(without);
              }),
              "Could not find align results in read holder");
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { ReadAlignmentHelper::copy_alignment_results_to_metadata(without); }),
              "Could not find align results in read holder");

    DataTable table = ReadAlignmentHelper::create_alignment_table(2);
    put_genome(table, 1, "chrX");
    put<int32_t>(table, 1, "BedHits", 3);
    // Offset 319 is the last byte of row 0, behind IsSupplementary at 317, so no field covers it
    // and a copy made field by field would lose it.
    table.data[319] = 0x5a;  // fill bytes travel too
    // Saved before the table is moved into the read, as its contents cannot be relied on
    // afterwards.
    const std::vector<char> bytes = table.data;
    ReadHolder read = read_with(std::move(table));
    EXPECT_TRUE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));

    DataTable copy = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    EXPECT_EQ(copy.data, bytes);
    EXPECT_EQ(copy.row_size, 320u);
    EXPECT_EQ(copy.num_rows, 2u);
    EXPECT_EQ(copy.fields.size(), 19u);
    // The copy must have its own storage: the read's first byte stays 0, because only row 1 was
    // given a genome.
    copy.data[0] = 'Z';
    EXPECT_EQ(static_cast<const char*>(read.datasets.at(dataset::align_results).data)[0], 0);
}

TEST(ReadAlignmentTest, RowsNarrowerThanTheirFieldsAreRefused) {
    // A data set whose fields promise more bytes per row than it holds must not be read past
    // its end.
    std::vector<uint8_t> short_rows(2 * 8, 0);
    ReadHolder read;
    auto& results = read.datasets[dataset::align_results];
    results.own(std::move(short_rows), 0, 0);
    // Two rows of 8 bytes match the 16 bytes owned, so the sizes agree with each other; only the
    // field list, made for 320-byte rows, contradicts them.
    results.element_size = 8;
    results.count = 2;
    results.fields = ReadAlignmentHelper::create_alignment_table(0).fields;

    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  (void)ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
              }),
              "Align results rows do not match their fields");
    EXPECT_THROW(ReadAlignmentHelper::copy_alignment_results_to_metadata(read), std::runtime_error);
    // The refusal has to come before the first metadata write.
    EXPECT_TRUE(read.metadata.empty());
}

TEST(ReadAlignmentTest, FirstRowAndCountsBecomeMetadata) {
    DataTable table = ReadAlignmentHelper::create_alignment_table(3);
    put_genome(table, 0, "chr20");
    put<int8_t>(table, 0, "Direction", '-');
    const char* int_columns[] = {"GenomeStart", "GenomeEnd",    "StrandStart",   "StrandEnd",
                                 "NumEvents",   "NumInsertions", "NumDeletions", "NumAligned",
                                 "NumCorrect",  "StrandScore",  "BedHits",       "MappingQuality"};
    // Columns get 1 to 12 in list order, so two swapped columns would show up as wrong numbers.
    // StrandScore is tenth, which is why alignment_score is expected to be 10.
    int32_t value = 0;
    for (const char* column : int_columns) {
        put<int32_t>(table, 0, column, ++value);
    }
    // These fractions are exact in binary, so their six-digit text has no rounding in it.
    put<float>(table, 0, "Coverage", 0.25f);
    put<float>(table, 0, "Identity", 0.5f);
    put<float>(table, 0, "Accuracy", 0.75f);
    // GenomeStart is 1, 0 and 1500 in the three rows, and two alignments are expected: row 1 is
    // left out of that count although its IsSecondary flag is still counted.
    put<int32_t>(table, 1, "GenomeStart", 0);
    put<int32_t>(table, 2, "GenomeStart", 1500);
    put<uint8_t>(table, 1, "IsSecondary", 1);
    // A flag of 7 must add one to the supplementary count, not seven.
    put<uint8_t>(table, 2, "IsSupplementary", 7);
    put<int32_t>(table, 1, "MappingQuality", 99);  // only row 0 is read per row

    ReadHolder read = read_with(std::move(table));
    // The key already exists with another type; the copy must replace both its value and its type,
    // as the int32_t check below shows.
    read.metadata.insert("alignment_score", std::string("old text"));
    read.metadata.insert<int32_t>("unrelated", 1);
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);

    const std::pair<const char*, const char*> expected[] = {
        {"alignment_genome", "chr20"},
        {"alignment_direction", "-"},
        {"alignment_genome_start", "1"},
        {"alignment_genome_end", "2"},
        {"alignment_strand_start", "3"},
        {"alignment_strand_end", "4"},
        {"alignment_num_events", "5"},
        {"alignment_num_insertions", "6"},
        {"alignment_num_deletions", "7"},
        {"alignment_num_aligned", "8"},
        {"alignment_num_correct", "9"},
        {"alignment_score", "10"},
        {"alignment_bed_hits", "11"},
        {"alignment_mapping_quality", "12"},
        {"alignment_coverage", "0.250000"},
        {"alignment_identity", "0.500000"},
        {"alignment_accuracy", "0.750000"},
        {"alignment_num_alignments", "2"},
        {"alignment_num_secondary_alignments", "1"},
        {"alignment_num_supplementary_alignments", "1"},
    };
    // The extra one is "unrelated", which must survive. An equal size also shows that the old
    // score was replaced and that no unexpected key was added.
    EXPECT_EQ(read.metadata.size(), std::size(expected) + 1);
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(read.metadata.get_as_string(key), text) << key;
        // The text alone cannot tell an int32_t 5 from a string "5", so the stored type is
        // compared as well.
        const std::type_info& type = read.metadata.check_type(key);
        const std::string name = key;
        if (name == "alignment_genome" || name == "alignment_direction") {
            EXPECT_EQ(type, typeid(std::string)) << key;
        } else if (name == "alignment_coverage" || name == "alignment_identity" ||
                   name == "alignment_accuracy") {
            EXPECT_EQ(type, typeid(float)) << key;
        } else {
            EXPECT_EQ(type, typeid(int32_t)) << key;
        }
    }
}

TEST(ReadAlignmentTest, GenomeTextEdges) {
    // An all-zero row: empty name and a direction string holding one NUL byte.
    ReadHolder zero = read_with(ReadAlignmentHelper::create_alignment_table(1));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(zero);
    EXPECT_EQ(zero.metadata.get_as_string("alignment_genome"), "");
    // The length is given explicitly because a literal "\0" would compare as an empty string.
    EXPECT_EQ(zero.metadata.get_as_string("alignment_direction"), std::string(1, '\0'));
    EXPECT_EQ(zero.metadata.get_as_string("alignment_num_alignments"), "0");

    // The longest name the field holds comes back whole.
    DataTable full = ReadAlignmentHelper::create_alignment_table(1);
    // The name fills the whole field, so there is no NUL inside it; the zero at offset 253 lies
    // just outside.
    put_genome(full, 0, std::string(253, 'g'));
    ReadHolder full_read = read_with(std::move(full));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(full_read);
    EXPECT_EQ(full_read.metadata.get_as_string("alignment_genome"), std::string(253, 'g'));

    // Without any NUL the name stops at the field size instead of running into the next field.
    DataTable unterminated = ReadAlignmentHelper::create_alignment_table(1);
    // Overwrites the entire 320-byte row, including the gap after Genome, so only the field size
    // of 253 can end the name. Direction still yields a single character.
    std::memset(unterminated.data.data(), 'n', 320);
    ReadHolder unterminated_read = read_with(std::move(unterminated));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(unterminated_read);
    EXPECT_EQ(unterminated_read.metadata.get_as_string("alignment_genome"), std::string(253, 'n'));
    EXPECT_EQ(unterminated_read.metadata.get_as_string("alignment_direction"), "n");
}

// Covers two ways to fail: no row 0 to read, and a row that lacks a needed column. Neither may
// leave entries behind.
TEST(ReadAlignmentTest, TablesWithoutRowsOrColumnsFailWithoutWriting) {
    ReadHolder no_rows = read_with(ReadAlignmentHelper::create_alignment_table(0));
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { ReadAlignmentHelper::copy_alignment_results_to_metadata(no_rows); }),
              "Align results in read holder have no rows");
    EXPECT_TRUE(no_rows.metadata.empty());

    DataTable other;
    // Direction is present and could be copied, but Genome is missing; the lookup fails with
    // std::out_of_range and not even the direction may be stored.
    other.add_field("Direction", DataSetType::int8, 0);
    other.allocate_rows(1);
    ReadHolder no_genome = read_with(std::move(other));
    EXPECT_THROW(ReadAlignmentHelper::copy_alignment_results_to_metadata(no_genome),
                 std::out_of_range);
    EXPECT_TRUE(no_genome.metadata.empty());
}
