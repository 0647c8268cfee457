/*
 * Checks how a table lays out typed fields in one block of row bytes and how columns are viewed in
 * it. Fields come first: each add_field places the new field behind the previous ones and grows
 * the row. allocate_rows then pads the row and creates zeroed storage, after which view_field
 * gives strided access to one column. A view's stride counts elements of the requested type, not
 * bytes, which explains most of the numbers here.
 */
#include "data_wrappers/data_table.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::DataTable;

using test_support::thrown_text;

// A field's offset is rounded up to a multiple of its size: after a one-byte field at 0, an int32
// goes to 4 and the row becomes 8 bytes. Padding of the whole row happens in allocate_rows, not in
// add_field.
TEST(DataTableTest, FieldsAreAlignedToTheirSizeAndRowsPaddedToEightBytes) {
    DataTable numbers;
    numbers.add_field("a", DataSetType::int8, 0);
    numbers.add_field("b", DataSetType::int32, 0);
    EXPECT_EQ(numbers.fields[0].offset, 0u);
    EXPECT_EQ(numbers.fields[1].offset, 4u);
    EXPECT_EQ(numbers.fields[1].size, 4u);
    EXPECT_EQ(numbers.row_size, 8u);

    DataTable text;
    text.add_field("g", DataSetType::fixed_string, 5);
    // Five characters plus a terminator make 6 bytes. The int8 that follows lands at 6 and brings
    // the row to 7, which allocate_rows raises to 8, giving 16 zero bytes for two rows.
    EXPECT_EQ(text.row_size, 6u);
    text.add_field("d", DataSetType::int8, 0);
    EXPECT_EQ(text.fields[1].offset, 6u);
    EXPECT_EQ(text.row_size, 7u);
    text.allocate_rows(2);
    EXPECT_EQ(text.row_size, 8u);
    EXPECT_EQ(text.num_rows, 2u);
    EXPECT_EQ(text.data, std::vector<char>(16, 0));

    DataTable mixed;
    // Numeric fields accept either 0 or their true size. Here the byte at 0 is followed by a
    // 4-byte text at 4 and a double at 8, so the row is 16 bytes.
    mixed.add_field("c", DataSetType::uint8, 1);
    mixed.add_field("t", DataSetType::fixed_string, 3);  // aligned to 4
    mixed.add_field("w", DataSetType::float64, 8);
    EXPECT_EQ(mixed.fields[1].offset, 4u);
    EXPECT_EQ(mixed.fields[2].offset, 8u);
    EXPECT_EQ(mixed.row_size, 16u);
    EXPECT_EQ(mixed.index.at("w"), 2u);
}

TEST(DataTableTest, RefusedFieldsLeaveTheTableUnchanged) {
    struct Case {
        DataSetType type;
        size_t size;
        const char* text;
    };
    const Case cases[] = {
        {DataSetType::int32, 8, "Specified type size does not match actual type size."},
        {DataSetType::fixed_string, 0, "Must specify a size for string fields."},
        {DataSetType::string, 4, "Invalid data type for data table field."},
        {DataSetType::table, 0, "Invalid data type for data table field."},
        {DataSetType::none, 0, "Invalid data type for data table field."},
        {static_cast<DataSetType>(-1), 1, "Invalid data type for data table field."},
    };
    // Each refused field is tried on a table that already has one int16, so the checks show that a
    // failed add_field changes neither the field list, the index nor the row size of 2. The last
    // case covers a value outside the enumeration.
    for (const Case& c : cases) {
        DataTable table;
        table.add_field("first", DataSetType::int16, 0);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { table.add_field("x", c.type, c.size); }), c.text);
        EXPECT_EQ(table.fields.size(), 1u);
        EXPECT_EQ(table.index.size(), 1u);
        EXPECT_EQ(table.row_size, 2u);
    }
}

TEST(DataTableTest, ColumnViewsCheckTheFieldSize) {
    DataTable table;
    table.add_field("name", DataSetType::fixed_string, 253);
    table.add_field("flag", DataSetType::int8, 0);
    table.add_field("count", DataSetType::int32, 0);
    table.add_field("ratio", DataSetType::float32, 0);
    table.allocate_rows(3);
    ASSERT_EQ(table.row_size, 264u);

    // Only the size is compared, so a float column may be viewed as int, while a one-byte or
    // 254-byte field may not. The stride is 264 / 4 = 66 elements.
    auto ratio_as_int = table.view_field<int>("ratio");
    EXPECT_EQ(ratio_as_int.size, 3u);
    EXPECT_EQ(ratio_as_int.stride, 264u / 4);
    auto ratio = table.view_field<float>("ratio");
    ratio[2] = 0.5f;
    float stored = 0;
    // The stored bytes are read back at row 2, byte 528 plus the field offset, to prove that
    // writing through the view lands in the table's own memory.
    std::memcpy(&stored, table.data.data() + 2 * 264 + table.fields[3].offset, 4);
    EXPECT_EQ(stored, 0.5f);
    EXPECT_EQ(table.view_field<int32_t>("count").data,
              reinterpret_cast<int32_t*>(table.data.data() + 256));

    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)table.view_field<int>("flag"); }),
              "VecView type not compatible with field type.");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)table.view_field<int>("name"); }),
              "VecView type not compatible with field type.");
    // An unknown column name gives a different exception type than an unsuitable element type.
    EXPECT_THROW((void)table.view_field<int>("missing"), std::out_of_range);

    // A fixed-size text column is read byte-wise, one row size apart.
    std::memcpy(table.data.data() + 264, "chr2", 5);
    const DataTable& read_only = table;
    auto names = read_only.view_field<char>("name");
    EXPECT_EQ(names.stride, 264u);
    EXPECT_STREQ(&names[1], "chr2");
    EXPECT_EQ(read_only.view_field<uint8_t>("flag").size, 3u);
}

TEST(DataTableTest, ColumnViewsOfDegenerateTables) {
    DataTable no_rows;
    no_rows.add_field("a", DataSetType::int8, 0);
    no_rows.add_field("b", DataSetType::int32, 0);
    EXPECT_EQ(no_rows.view_field<int32_t>("b").size, 0u);

    DataTable unallocated;
    unallocated.add_field("x", DataSetType::int32, 0);
    // The row count is raised by hand without allocate_rows, so there are rows to view but no
    // memory behind them. Zero rows, as in the case above, are accepted.
    unallocated.num_rows = 2;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)unallocated.view_field<int32_t>("x"); }),
              "Cannot view nullptr with size > 0");

    DataTable short_rows;
    short_rows.add_field("x", DataSetType::int64, 0);
    // A row shorter than its own element makes the stride 4 / 8 = 0 in whole numbers, which is
    // refused even though the table has no rows.
    short_rows.row_size = 4;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)short_rows.view_field<int64_t>("x"); }),
              "Stride cannot be zero.");
}

TEST(DataTableTest, CopiesAreDeepAndMovesLeaveAnEmptyTable) {
    DataTable table;
    table.add_field("v", DataSetType::uint16, 0);
    table.allocate_rows(4);
    table.view_field<uint16_t>("v")[3] = 77;

    DataTable copy(table);
    // The write to the copy must leave 77 in the original, which is then moved to check that the
    // value travels along and the source is left without fields, rows or sizes.
    copy.view_field<uint16_t>("v")[3] = 1;
    EXPECT_EQ(table.view_field<uint16_t>("v")[3], 77);

    DataTable moved(std::move(table));
    EXPECT_EQ(moved.view_field<uint16_t>("v")[3], 77);
    EXPECT_TRUE(table.fields.empty());
    EXPECT_TRUE(table.index.empty());
    EXPECT_TRUE(table.data.empty());
    EXPECT_EQ(table.row_size, 0u);
    EXPECT_EQ(table.num_rows, 0u);
}
