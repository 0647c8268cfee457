// Maps and data sets made by one module are read, copied and destroyed by another that compiled
// the same code separately (pyrelay and libseq_relay do this).
#include "peer_module.h"

#include <gtest/gtest.h>

#include <string>

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::Metadata;

// The peer stores twelve values and the lookups here must recognise their types, although each
// side compiled its own copy of the map code. A type check that relied on something private to one
// module would make these extracts fail.
TEST(CrossModuleTest, ValuesStoredByThePeerKeepTheirTypes) {
    Metadata metadata;
    peer_fill_metadata(metadata);
    ASSERT_EQ(metadata.size(), 12u);

    bool* flag = nullptr;
    ASSERT_TRUE(metadata.extract("bool", flag));
    EXPECT_TRUE(*flag);
    int32_t* number = nullptr;
    ASSERT_TRUE(metadata.extract("int32", number));
    EXPECT_EQ(*number, -32);
    uint64_t* wide = nullptr;
    ASSERT_TRUE(metadata.extract("uint64", wide));
    EXPECT_EQ(*wide, 64u);
    // The same width is not enough: a uint64 is refused as int64, and the caller's pointer is null
    // afterwards.
    int64_t* wrong = nullptr;
    EXPECT_FALSE(metadata.extract("uint64", wrong));
    EXPECT_EQ(wrong, nullptr);
    std::string* text = nullptr;
    ASSERT_TRUE(metadata.extract("string", text));
    // Forty characters exceed the small buffer of the common std::string implementations, so the
    // text normally sits on the heap.
    EXPECT_EQ(*text, std::string(40, 's'));

    EXPECT_EQ(metadata.get_as_string("int8"), "-8");
    EXPECT_EQ(metadata.get_as_string("float"), "0.500000");
    EXPECT_EQ(metadata.check_type("double"), typeid(double));

    Metadata local;
    peer_fill_metadata(local);
    EXPECT_TRUE(local == metadata);
    Metadata copy(metadata);  // copies values through the peer's handlers
    metadata.clear();         // and destroys them here
    EXPECT_EQ(copy.get_as_string("string"), std::string(40, 's'));
}

TEST(CrossModuleTest, ThePeerReadsValuesStoredHere) {
    // The opposite direction: values stored here are read by the peer's code, which must refuse
    // the int64 under "wide" instead of narrowing it to int32.
    Metadata metadata;
    metadata.insert<int32_t>("n", 41);
    metadata.insert<int64_t>("wide", 1);
    metadata.insert("s", std::string("from the library side"));

    int32_t n = 0;
    EXPECT_TRUE(peer_read_int32(metadata, "n", &n));
    EXPECT_EQ(n, 41);
    EXPECT_FALSE(peer_read_int32(metadata, "wide", &n));
    const char* text = nullptr;
    ASSERT_TRUE(peer_read_text(metadata, "s", &text));
    EXPECT_STREQ(text, "from the library side");
}

TEST(CrossModuleTest, DataSetsOwnedByThePeerAreCopiedAndFreedHere) {
    auto made_there = std::make_unique<DataSetData>();
    peer_own_samples(*made_there, 4000);
    ASSERT_EQ(made_there->type, DataSetType::int16);

    DataSetData copy(*made_there);
    // The original goes away before the copy is read, so sample 3999, whose value equals its
    // index, can only come from the copy's own storage.
    made_there.reset();
    ASSERT_EQ(copy.count, 4000u);
    EXPECT_EQ(copy.get_array<int16_t>()[3999], 3999);
    EXPECT_EQ(copy.attributes.get_as_string("origin"), "peer");

    DataSetData text;
    peer_own_text(text, "ACGT");
    DataSetData text_copy(text);
    text.clear();
    ASSERT_NE(text_copy.str, nullptr);
    EXPECT_EQ(text_copy.get_string(), "ACGT");
    // The copy's data pointer must lead into its own string, not into the one just cleared.
    EXPECT_EQ(text_copy.data, text_copy.str->data());

    DataSetData moves;
    moves.own(std::vector<uint8_t>{1, 2, 3, 4}, 0, 0);
    // The peer copies the set and adds up the elements: 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(peer_copy_and_sum(moves), 10);
}
