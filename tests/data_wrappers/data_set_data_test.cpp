/*
 * Checks who holds the memory behind a data set and what its descriptive members say. A set takes
 * over a string, a vector or a table through own(), which fills in type, element size, count and
 * shape and drops earlier attributes. The tests then follow that storage through copies, moves and
 * clear(), mostly by comparing raw pointers taken beforehand. A set with an owner is copied
 * deeply, while one without an owner is only a view, and its copies share the caller's memory.
 * Moved-from and cleared sets must look like newly constructed ones.
 */
#include "data_wrappers/data_set_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::DataTable;

namespace {

// Defines the empty state by checking each public member, so a member that clear() or a move
// forgets to reset shows up here. It is applied to cleared, moved-from and default-constructed
// sets alike.
void expect_empty(const DataSetData& ds) {
    EXPECT_EQ(ds.data, nullptr);
    EXPECT_EQ(ds.str, nullptr);
    EXPECT_EQ(ds.type, DataSetType::none);
    EXPECT_EQ(ds.element_size, 0u);
    EXPECT_EQ(ds.count, 0u);
    EXPECT_EQ(ds.rows, 0u);
    EXPECT_EQ(ds.cols, 0u);
    EXPECT_TRUE(ds.fields.empty());
    EXPECT_EQ(ds.owner, nullptr);
    EXPECT_TRUE(ds.attributes.empty());
}

// Builds a table whose layout the tests below rely on: the 253-character text takes 254 bytes with
// its terminator, the int32 is aligned up to offset 256 and ends at 260, and allocate_rows pads
// the row to 264. Only the first row gets text; its terminator comes from the zeroed row memory.
DataTable three_row_table() {
    DataTable table;
    table.add_field("Genome", DataSetType::fixed_string, 253);
    table.add_field("Value", DataSetType::int32, 0);
    table.allocate_rows(3);
    std::memcpy(table.data.data(), "chr1", 4);
    return table;
}

}  // namespace

TEST(DataSetDataTest, OwnsStringsAndHandsOutTheText) {
    for (std::string text : {std::string("ACGT"), std::string()}) {
        // The expected text is saved first because own() must leave the source string empty.
        const std::string expected = text;
        DataSetData ds;
        ds.attributes.insert<bool>("stale", true);
        ds.own(std::move(text));
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(ds.type, DataSetType::string);
        // The size includes the terminating zero, so "ACGT" gives 5 and the empty string gives 1.
        // The whole text counts as one element.
        EXPECT_EQ(ds.element_size, expected.size() + 1);
        EXPECT_EQ(ds.count, 1u);
        EXPECT_EQ(ds.rows, 0u);
        // The attribute inserted before own() belonged to the previous content and must not
        // survive it.
        EXPECT_TRUE(ds.attributes.empty());
        ASSERT_NE(ds.str, nullptr);
        EXPECT_EQ(static_cast<const char*>(ds.data), ds.str->c_str());
        EXPECT_EQ(std::string(static_cast<const char*>(ds.data)), expected);
        EXPECT_EQ(ds.get_string(), expected);
        EXPECT_THROW((void)ds.get_array<uint8_t>(), std::runtime_error);
    }
}

TEST(DataSetDataTest, OwnsVectorsWithoutMovingTheirBuffers) {
    std::vector<int16_t> samples(1000);
    std::iota(samples.begin(), samples.end(), int16_t{0});
    // Moving a vector keeps its elements where they are, so the same address afterwards proves
    // that the samples were not copied.
    const int16_t* buffer = samples.data();

    DataSetData ds;
    ds.own(std::move(samples), 0, 0);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(ds.type, DataSetType::int16);
    EXPECT_EQ(ds.element_size, 2u);
    EXPECT_EQ(ds.count, 1000u);
    EXPECT_EQ(ds.data, buffer);
    EXPECT_EQ(ds.get_array<int16_t>()[999], 999);
    // The exact messages are part of what is checked: one for a wrong element type, the other for
    // asking a non-string set for text.
    try {
        (void)ds.get_array<uint8_t>();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid array type requested.");
    }
    try {
        (void)ds.get_string();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Data does not view string data.");
    }

    DataSetData matrix;
    // The last two arguments are rows and columns. With 2 and 3 the count is still the number of
    // elements, 6; flat data passes zeros.
    matrix.own(std::vector<uint8_t>(6, 9), 2, 3);
    EXPECT_EQ(matrix.type, DataSetType::uint8);
    EXPECT_EQ(matrix.count, 6u);
    EXPECT_EQ(matrix.rows, 2u);
    EXPECT_EQ(matrix.cols, 3u);
}

TEST(DataSetDataTest, OwnsTablesAndCopiesTheirFields) {
    DataTable table = three_row_table();
    // The row address is taken before the move, to show that the table's bytes are handed over in
    // place. The source table must end up with no fields, index, rows or row size.
    const char* rows = table.data.data();

    DataSetData ds;
    ds.own(std::move(table));
    EXPECT_EQ(ds.type, DataSetType::table);
    EXPECT_EQ(ds.element_size, 264u);
    EXPECT_EQ(ds.count, 3u);
    EXPECT_EQ(ds.str, nullptr);
    ASSERT_EQ(ds.fields.size(), 2u);
    EXPECT_EQ(ds.fields[1].name, "Value");
    EXPECT_EQ(ds.fields[1].offset, 256u);
    EXPECT_EQ(ds.data, rows);
    EXPECT_STREQ(static_cast<const char*>(ds.data), "chr1");

    EXPECT_TRUE(table.data.empty());
    EXPECT_TRUE(table.fields.empty());
    EXPECT_TRUE(table.index.empty());
    EXPECT_EQ(table.row_size, 0u);
    EXPECT_EQ(table.num_rows, 0u);
}

TEST(DataSetDataTest, CopiesOfOwningDataSetsHaveTheirOwnStorage) {
    DataSetData source;
    source.own(std::vector<uint8_t>{1, 2, 3}, 0, 0);
    source.attributes.insert<int32_t>("attr", 4);

    auto copy = std::make_unique<DataSetData>(source);
    EXPECT_NE(copy->data, source.data);
    EXPECT_EQ(copy->count, 3u);
    EXPECT_EQ(copy->attributes.get_as_string("attr"), "4");
    // Writing through the copy must not reach the source, which still holds 1 at that position.
    copy->get_array<uint8_t>()[0] = 42;
    EXPECT_EQ(source.get_array<uint8_t>()[0], 1);

    DataSetData text;
    text.own(std::string("ACGT"));
    DataSetData text_copy;
    text_copy.own(std::string("old"));
    // The target already owns another string, so the assignment has to replace that storage and
    // point data at the new string. Short strings usually keep their characters inside the string
    // object, so copying the old pointer would leave it aimed at the source.
    text_copy = text;
    ASSERT_NE(text_copy.str, nullptr);
    EXPECT_NE(text_copy.str, text.str);
    EXPECT_EQ(text_copy.data, text_copy.str->data());
    text.clear();
    EXPECT_EQ(text_copy.get_string(), "ACGT");

    DataSetData table;
    table.own(three_row_table());
    const DataSetData table_copy(table);
    EXPECT_NE(table_copy.data, table.data);
    EXPECT_EQ(std::memcmp(table_copy.data, table.data, 3 * 264), 0);
    // Assigning an empty set releases the source table, so the text read next must live in the
    // copy. The comparison before it covers all three rows, 792 bytes including padding.
    table = DataSetData();
    EXPECT_STREQ(static_cast<const char*>(table_copy.data), "chr1");
}

TEST(DataSetDataTest, CopiesOfViewsShareTheMemory) {
    std::vector<int32_t> memory{5, 6};
    // Setting the members by hand without an owner makes a view. The vector must outlive the view
    // and its copies.
    DataSetData view;
    view.data = memory.data();
    view.type = DataSetType::int32;
    view.element_size = 4;
    view.count = 2;

    DataSetData owning;
    owning.own(std::vector<uint8_t>{1}, 0, 0);
    // Assigning a view to an owning set drops the old owner and keeps only the borrowed address.
    owning = view;
    EXPECT_EQ(owning.data, memory.data());
    EXPECT_EQ(owning.owner, nullptr);
    EXPECT_EQ(DataSetData(view).data, memory.data());
}

TEST(DataSetDataTest, MovesHandOverStorageAndLeaveTheSourceEmpty) {
    DataSetData source;
    source.own(std::string("ACGT"));
    source.attributes.insert<bool>("a", true);
    const void* buffer = source.data;
    // Both the data address and the owner object must survive two moves unchanged, which keeps
    // pointers into the storage valid.
    const auto* owner = source.owner.get();

    DataSetData constructed(std::move(source));
    expect_empty(source);
    EXPECT_EQ(constructed.data, buffer);
    EXPECT_EQ(constructed.owner.get(), owner);
    EXPECT_EQ(constructed.get_string(), "ACGT");
    EXPECT_EQ(constructed.attributes.size(), 1u);

    DataSetData assigned;
    // The target starts as a table so that its field list has to disappear when a string is moved
    // in.
    assigned.own(three_row_table());
    assigned = std::move(constructed);
    expect_empty(constructed);
    EXPECT_EQ(assigned.data, buffer);
    EXPECT_EQ(assigned.owner.get(), owner);
    EXPECT_EQ(assigned.type, DataSetType::string);
    EXPECT_TRUE(assigned.fields.empty());

    DataSetData& alias = assigned;
    // Moving a set onto itself must keep the content; clearing the target before taking from the
    // source would lose it.
    assigned = std::move(alias);
    EXPECT_EQ(assigned.get_string(), "ACGT");
}

TEST(DataSetDataTest, ClearReleasesEverythingIncludingAttributes) {
    DataSetData ds;
    ds.own(three_row_table());
    ds.attributes.insert<int32_t>("a", 1);
    ds.clear();
    expect_empty(ds);
    expect_empty(DataSetData());
}
