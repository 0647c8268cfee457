/*
 * Checks a map from string keys to values of several types, seen through Metadata and its wrapper
 * class. Values go in by insert, emplace or merge and come back through extract, typed keys or the
 * lookup functions, each of which accepts only the exact stored type. Keys are listed in byte
 * order, and the text form built from that order serves as a compact way to compare whole maps.
 * The later tests compare the map with std::map, or with a map filled entry by entry, to check
 * order, stable value addresses and merging for awkward keys.
 */
#include "data_wrappers/metadata.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using brim::data_wrappers::v2::MapWrapper;
using brim::data_wrappers::v2::Metadata;

using test_support::thrown_text;

namespace {

// Renders the whole map in key order, so one string comparison covers keys, order and values. It
// does not show types: an int32 1 and a true both print as 1, so tests that care about types check
// them separately.
std::string text_of(const MapWrapper& map) {
    std::ostringstream out;
    map.write_to_stream(out);
    return out.str();
}

}  // namespace

TEST(MetadataTest, DefaultClearedAndMovedFromMapsAreEmptyAndUsable) {
    Metadata fresh;
    Metadata cleared;
    cleared.insert<int32_t>("a", 1);
    cleared.clear();
    Metadata source;
    source.insert("s", std::string("x"));
    Metadata target(std::move(source));
    Metadata assigned_from;
    assigned_from.insert<bool>("b", true);
    Metadata assigned;
    assigned = std::move(assigned_from);

    // Four ways to reach an empty map go through the same checks, and each map must then accept a
    // new entry. Moved-from maps are included on purpose: beyond being destructible, they have to
    // be empty and usable.
    for (Metadata* map : {&fresh, &cleared, &source, &assigned_from}) {
        EXPECT_TRUE(map->empty());
        EXPECT_EQ(map->size(), 0u);
        EXPECT_TRUE(map->get_keys().empty());
        EXPECT_EQ(text_of(*map), "{}");
        map->insert<uint8_t>("k", 3);
        EXPECT_EQ(map->get_as_string("k"), "3");
    }
    EXPECT_EQ(target.get_as_string("s"), "x");
    EXPECT_EQ(assigned.get_as_string("b"), "1");
}

TEST(MetadataTest, SelfMoveAssignmentKeepsTheEntries) {
    Metadata map;
    map.insert("read_id", std::string("abc"));
    Metadata& alias = map;
    // The reference makes source and target the same object. The assignment must notice this,
    // since releasing the target's entries first would destroy what it is about to take. The
    // wrapper class is checked on its own below.
    map = std::move(alias);
    EXPECT_EQ(map.get_as_string("read_id"), "abc");

    MapWrapper wrapper;
    wrapper.insert<int64_t>("n", -4);
    MapWrapper& wrapper_alias = wrapper;
    wrapper = std::move(wrapper_alias);
    EXPECT_EQ(wrapper.get_as_string("n"), "-4");
}

TEST(MetadataTest, ValuesAreReadBackOnlyAsTheirExactType) {
    Metadata map;
    map.insert<int32_t>("seven", 7);

    // The pointer starts with a made-up non-null value so that the check can see it being reset. A
    // key of another type sets the pointer to null, whereas an absent key, tested at the end,
    // leaves it alone; callers should therefore go by the returned bool.
    int64_t* wide = reinterpret_cast<int64_t*>(0x1);
    EXPECT_FALSE(map.extract("seven", wide));
    EXPECT_EQ(wide, nullptr);
    uint32_t* unsigned_value = nullptr;
    EXPECT_FALSE(map.extract("seven", unsigned_value));

    int32_t* exact = nullptr;
    ASSERT_TRUE(map.extract("seven", exact));
    EXPECT_EQ(*exact, 7);
    EXPECT_EQ(map.get_as_string("seven"), "7");

    // The pointer addresses the stored value: writing through it changes the map.
    *exact = 8;
    EXPECT_EQ(map.get_as_string("seven"), "8");

    // An absent key leaves the caller's pointer as it was.
    int32_t* untouched = exact;
    EXPECT_FALSE(map.extract("absent", untouched));
    EXPECT_EQ(untouched, exact);
}

TEST(MetadataTest, StoringReplacesValueAndType) {
    Metadata map;
    map.insert<double>("v", 2.5);
    map.insert("v", std::string("text"));
    EXPECT_EQ(map.check_type("v"), typeid(std::string));
    // The key goes from double to string to float and back to string, so each store must destroy
    // the old value as its own type before the new one takes its place.
    map.emplace<float>("v", 1.5f);
    EXPECT_EQ(map.check_type("v"), typeid(float));
    std::string moved = "moved in";
    map.emplace<std::string>("v", std::move(moved));
    EXPECT_EQ(map.get_as_string("v"), "moved in");
    EXPECT_TRUE(moved.empty());
    map.insert<std::string>("w", std::string("copy"));
    EXPECT_EQ(map.check_type("w"), typeid(std::string));
    // An absent key reports void as its type and does not throw.
    EXPECT_EQ(map.check_type("absent"), typeid(void));
    // Repeated stores under "v" replaced one entry, so only "v" and "w" remain.
    EXPECT_EQ(map.size(), 2u);
}

TEST(MetadataTest, MergeTakesOtherValuesWithTheirTypes) {
    Metadata target;
    target.insert("b", std::string("x"));
    target.insert<int32_t>("c", 3);
    Metadata other;
    other.insert<int32_t>("a", 1);
    other.insert<int32_t>("b", 2);

    // On a shared key the other map wins, with its type: "b" changes from the string x to the
    // int32 2. Keys found only in the target, such as "c", stay, and a merge from an lvalue leaves
    // the other map untouched.
    target.merge(other);

    EXPECT_EQ(text_of(target), "{ (a=1), (b=2), (c=3) }");
    EXPECT_EQ(target.check_type("b"), typeid(int32_t));
    EXPECT_EQ(other.size(), 2u);

    // Moving merges leave the source empty, into an empty map as into a full one.
    for (const bool empty_target : {true, false}) {
        Metadata into;
        if (!empty_target) {
            into.insert<int32_t>("c", 3);
        }
        Metadata source = other;
        into.merge(std::move(source));
        EXPECT_EQ(text_of(into), empty_target ? "{ (a=1), (b=2) }" : "{ (a=1), (b=2), (c=3) }");
        EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the merge leaves it empty
        // Merging a map into itself must change nothing; emptying the source as usual would wipe
        // the target too.
        into.merge(std::move(into));
        EXPECT_EQ(into.size(), empty_target ? 2u : 3u);
    }
}

TEST(MetadataTest, EqualityComparesTypesAndValuesWithTolerance) {
    // Builds a one-entry map whose stored type follows from the argument, which is why the cases
    // below spell out types such as int32_t{1}.
    auto with = [](auto value) {
        Metadata map;
        map.insert("x", value);
        return map;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Metadata lhs;
        Metadata rhs;
        bool equal;
    };
    // The extra key makes the maps differ in size although the shared entry is equal. Each pair is
    // compared in both directions, so a check that only looked up the left map's keys would fail
    // here.
    Metadata extra = with(0.1f);
    extra.insert<bool>("y", true);
    // Floating-point values may differ slightly: a gap of 5e-7 still counts as equal, a gap of
    // 2e-6 does not, for float and double alike. NaN differs even from itself, so a map holding
    // one does not equal its own copy. Integers of different widths differ whatever their value.
    Case cases[] = {
        {"empty maps", Metadata{}, Metadata{}, true},
        {"float within tolerance", with(0.1f), with(0.1000005f), true},
        {"float beyond tolerance", with(0.1f), with(0.1f + 2e-6f), false},
        {"double within tolerance", with(1.0), with(1.0 + 5e-7), true},
        {"double beyond tolerance", with(1.0), with(1.0 + 2e-6), false},
        {"NaN equals nothing", with(nan), with(nan), false},
        {"int32 vs int64", with(int32_t{1}), with(int64_t{1}), false},
        {"same strings", with(std::string("ab")), with(std::string("ab")), true},
        {"different strings", with(std::string("ab")), with(std::string("ac")), false},
        {"one extra key", with(0.1f), std::move(extra), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.what;
        EXPECT_EQ(c.rhs == c.lhs, c.equal) << c.what;
    }
}

TEST(MetadataTest, TextFormsOfEveryValueType) {
    Metadata map;
    map.insert<bool>("bool_false", false);
    map.insert<bool>("bool_true", true);
    map.insert<int8_t>("i8", -5);
    map.insert<uint8_t>("u8", 200);
    map.insert<int16_t>("i16", -32768);
    map.insert<uint16_t>("u16", 65535);
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
    // spelled as a single int literal.
    map.insert<int32_t>("i32", -2147483647 - 1);
    map.insert<uint32_t>("u32", 4294967295u);
    map.insert<int64_t>("i64", std::numeric_limits<int64_t>::min());
    map.insert<uint64_t>("u64", std::numeric_limits<uint64_t>::max());
    map.insert<float>("f", 1.5f);
    map.insert<float>("f_small", 0.1f);
    map.insert<double>("d", -2.5);
    map.insert("s", std::string("text with = and )"));

    // One-byte integers must print as numbers, not as characters, and bools as 0 or 1.
    // Floating-point values have six decimals, so smaller digits are lost. Strings are copied
    // without escaping, which means the stream form cannot be split back reliably when a value
    // contains "=" or ")".
    const std::pair<const char*, const char*> expected[] = {
        {"bool_false", "0"},
        {"bool_true", "1"},
        {"i8", "-5"},
        {"u8", "200"},
        {"i16", "-32768"},
        {"u16", "65535"},
        {"i32", "-2147483648"},
        {"u32", "4294967295"},
        {"i64", "-9223372036854775808"},
        {"u64", "18446744073709551615"},
        {"f", "1.500000"},
        {"f_small", "0.100000"},
        {"d", "-2.500000"},
        {"s", "text with = and )"},
    };
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(map.get_as_string(key), text) << key;
    }
}

TEST(MetadataTest, StreamTextListsEntriesInKeyOrder) {
    Metadata map;
    map.insert("b", std::string("x"));
    map.insert<int32_t>("a", 1);
    EXPECT_EQ(text_of(map), "{ (a=1), (b=x) }");

    Metadata single;
    single.insert<bool>("k", true);
    std::ostringstream out;
    // The same stream is returned, so calls can be chained.
    EXPECT_EQ(&single.write_to_stream(out), &out);
    EXPECT_EQ(out.str(), "{ (k=1) }");

    // A proper prefix sorts first, byte by byte.
    Metadata prefixes;
    // Inserted in the order ab, a, B and listed as B, a, ab: an upper-case B is byte 0x42 and
    // comes before a lower-case a at 0x61, without regard to language rules.
    prefixes.insert<int32_t>("ab", 2);
    prefixes.insert<int32_t>("a", 1);
    prefixes.insert<int32_t>("B", 0);
    std::string names;
    for (const auto& key : prefixes.get_keys()) {
        names += key.name + ";";
        EXPECT_EQ(key.type, std::type_index(typeid(int32_t)));
    }
    EXPECT_EQ(names, "B;a;ab;");
}

TEST(MetadataTest, MissingOrMistypedKeysGiveTheKeyNotFoundText) {
    Metadata map;
    map.insert<int32_t>("num_events", 5);
    map.insert<int32_t>("keep", 1);

    // A failed remove throws and leaves both entries in place.
    EXPECT_EQ(thrown_text([&] { map.remove("abc"); }), "Key 'abc' not found.");
    EXPECT_THROW(map.remove("abc"), std::out_of_range);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(thrown_text([&] { (void)map.get_as_string("abc"); }), "Key 'abc' not found.");
    // The key exists but holds an int32, which is not the type its typed key asks for. The typed
    // access reports this just like a missing key, so the message alone does not tell the two
    // apart.
    EXPECT_THROW((void)map.get<basecall_data::num_events>(), std::out_of_range);
    EXPECT_EQ(thrown_text([&] { (void)map.get<basecall_data::num_events>(); }),
              "Key 'num_events' not found.");
    EXPECT_EQ(thrown_text([&] { (void)map.get<read_data::read_id>(); }),
              "Key 'read_id' not found.");

    map.remove("keep");
    EXPECT_FALSE(map.exists("keep"));
}

// The four lookups differ only in how they treat a missing and a mistyped key. find_value returns
// null for both, required_value throws for both, value_or falls back for both, and optional_value
// returns null for a missing key but throws for a mistyped one.
TEST(MetadataLookupTest, ValuesCountOnlyUnderTheirExactType) {
    namespace v2 = brim::data_wrappers::v2;
    Metadata map;
    map.insert<uint64_t>("duration", 60);
    map.insert<int32_t>("mistyped", 7);

    EXPECT_EQ(*v2::find_value<uint64_t>(map, "duration"), 60u);
    EXPECT_EQ(v2::find_value<uint64_t>(map, "mistyped"), nullptr);
    EXPECT_EQ(v2::find_value<uint64_t>(map, "absent"), nullptr);

    EXPECT_EQ(v2::required_value<uint64_t>(map, "duration"), 60u);
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)v2::required_value<uint64_t>(map, "mistyped"); }),
              "Key 'mistyped' not found.");
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)v2::required_value<uint64_t>(map, "absent"); }),
              "Key 'absent' not found.");

    // An optional key may be absent, but not of another type.
    EXPECT_EQ(v2::optional_value<uint64_t>(map, "absent"), nullptr);
    EXPECT_EQ(*v2::optional_value<uint64_t>(map, "duration"), 60u);
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)v2::optional_value<uint64_t>(map, "mistyped"); }),
              "Key 'mistyped' not found.");

    // The fallback of 1 also hides a type mismatch: the stored 7 is an int32 and is not converted.
    EXPECT_EQ(v2::value_or<uint64_t>(map, "duration", 1), 60u);
    EXPECT_EQ(v2::value_or<uint64_t>(map, "mistyped", 1), 1u);
    EXPECT_EQ(v2::value_or<uint64_t>(map, "absent", 1), 1u);
}

TEST(MetadataTest, TypedKeysReturnModifiableReferences) {
    Metadata map;
    map.insert<uint64_t>("duration", 4000);
    map.insert("read_id", std::string("r1"));
    const Metadata& view = map;
    EXPECT_EQ(view.get<read_data::read_id>(), "r1");
    // A const map still hands out a modifiable reference, so const protects the set of entries but
    // not the values. The increment is visible through the original map: 4000 becomes 4001.
    view.get<read_data::duration>() += 1;
    EXPECT_EQ(map.get_as_string("duration"), "4001");
}

TEST(MetadataTest, ValidateReportsStoredTypesOfFailingKeys) {
    using Schema = std::map<std::string, std::type_index>;
    const Schema schema{{"a", typeid(int32_t)}, {"c", typeid(std::string)}};
    Metadata map;
    map.insert<int64_t>("a", 1);
    map.insert<bool>("b", true);

    // The result lists failing keys with the type they hold, not the type wanted: "a" is an int64
    // instead of an int32, and "b" is unknown to the schema. The schema's "c" is missing from the
    // map and is not reported.
    const Schema expected{{"a", typeid(int64_t)}, {"b", typeid(bool)}};
    EXPECT_EQ(map.validate(schema, false), expected);
    EXPECT_EQ(map.size(), 2u);
    // With true the failing keys are reported and then removed, which here empties the map. The
    // call with false before it left both entries alone.
    EXPECT_EQ(map.validate(schema, true), expected);
    EXPECT_TRUE(map.empty());

    MapWrapper source;
    source.insert<int32_t>("a", 1);
    source.insert<int32_t>("c", 2);
    source.insert<int32_t>("d", 3);
    // Construction with a schema keeps only matching entries: "c" holds an int32 where a string is
    // wanted and "d" is not listed, so just "a" remains. The source is emptied, including the
    // entries that were dropped.
    Metadata filtered(std::move(source), schema);
    EXPECT_EQ(text_of(filtered), "{ (a=1) }");
    EXPECT_TRUE(source.empty());

    MapWrapper unfiltered_source;
    unfiltered_source.insert<int32_t>("z", 9);
    // An empty schema means no filtering; taken literally it would reject each key.
    Metadata unfiltered(std::move(unfiltered_source), Schema{});
    EXPECT_EQ(text_of(unfiltered), "{ (z=9) }");
    EXPECT_TRUE(unfiltered_source.empty());
}

TEST(MetadataTest, CopiesAreDeepAndSwapExchangesMaps) {
    Metadata original;
    original.insert("s", std::string("one"));
    Metadata copy(original);
    std::string* text = nullptr;
    // The copy's string is changed through the extracted pointer while the original keeps its own
    // text. The later swap uses this difference to show which map holds which value.
    ASSERT_TRUE(copy.extract("s", text));
    *text = "two";
    EXPECT_EQ(original.get_as_string("s"), "one");

    Metadata assigned;
    assigned.insert<bool>("old", true);
    assigned = original;
    EXPECT_EQ(text_of(assigned), "{ (s=one) }");
    EXPECT_TRUE(assigned == original);

    assigned.swap(copy);
    EXPECT_EQ(assigned.get_as_string("s"), "two");
    EXPECT_EQ(copy.get_as_string("s"), "one");
}

// Keys that share long beginnings, hold zero or high bytes, or are too long for a node's own
// room come back in std::string's order, and every stored value stays where it was while other
// keys come and go.
TEST(MetadataTest, KeysKeepStringOrderAndValuesKeepTheirAddresses) {
    using namespace std::string_literals;
    // The s suffix matters for keys with zero bytes, because a plain literal would end at the
    // first zero. Bytes compare as unsigned, so 0x7f sorts before 0xff, and a key sorts before any
    // longer key it begins.
    const std::vector<std::string> keys = {
            "barcode_front_score", "barcode_front_foundseq_length", "barcode_", "barcode", "barcode_rear",
            "a", ""s, "ab\0"s, "ab"s, "ab\0\x01"s, "abcdefgh", "abcdefgh\0"s, "abcdefghi", "\xff\x01"s, "\x7f",
            std::string(40, 'k'), std::string(40, 'k') + "x", std::string(33, 'k'), "duration", "durations"};
    Metadata map;
    std::map<std::string, int32_t> expected;
    std::map<std::string, const int32_t*> addresses;
    for (size_t index = 0; index < keys.size(); ++index) {
        // Every third key first goes in and out again, so its node is reused.
        const auto value = static_cast<int32_t>(index);
        if (index % 3 == 0) {
            map.insert<int32_t>(keys[index] + "~", -1);
            map.remove(keys[index] + "~");
        }
        map.insert<int32_t>(keys[index], value);
        expected[keys[index]] = value;
        int32_t* stored = nullptr;
        ASSERT_TRUE(map.extract(keys[index], stored)) << index;
        // The address of each value is noted right after its insertion and compared once all later
        // inserts and removals are done.
        addresses[keys[index]] = stored;
    }
    // "barcode_" is the beginning of several other keys, so removing it must leave those
    // reachable. "barcode_front" is then added between keys that share its opening characters.
    map.remove("barcode_");
    expected.erase("barcode_");
    addresses.erase("barcode_");
    map.insert<int32_t>("barcode_front", 99);
    expected["barcode_front"] = 99;

    std::vector<std::string> names;
    for (const auto& key : map.get_keys()) {
        names.push_back(key.name);
    }
    std::vector<std::string> expected_names;
    for (const auto& [name, value] : expected) {
        expected_names.push_back(name);
        int32_t* stored = nullptr;
        ASSERT_TRUE(map.extract(name, stored));
        EXPECT_EQ(*stored, value);
        // "barcode_front" was added after the addresses were recorded, so only its value can be
        // checked.
        if (addresses.contains(name)) {
            EXPECT_EQ(stored, addresses[name]);
        }
    }
    EXPECT_EQ(names, expected_names);
    EXPECT_FALSE(map.exists("barcode_"));
    // These near misses must not be found. The first differs from a held key only by one more zero
    // byte, so padding must not count as part of a key; the second differs from a held long key
    // only in its last character.
    EXPECT_FALSE(map.exists("ab\0\0"s));
    EXPECT_FALSE(map.exists(std::string(40, 'k') + "y"));

    // Copies hold the same entries in the same order.
    const Metadata copy(map);
    EXPECT_TRUE(copy == map);
    EXPECT_EQ(text_of(copy), text_of(map));
}

// Merges a source by move into a target and compares the outcome with a model that received the
// same entries one at a time. Both must agree in text, order and types, whichever way the two key
// sets overlap.
TEST(MetadataTest, MovingMergeMatchesStoringEachEntry) {
    using namespace std::string_literals;
    const std::vector<std::string> pool = {
            "barcode_front_score", "barcode_front_foundseq_length", "barcode_", "barcode", "barcode_rear",
            "a", ""s, "ab\0"s, "ab"s, "abcdefgh", "abcdefgh\0"s, "abcdefghi", "\xff\x01"s, "\x7f",
            std::string(40, 'k'), std::string(40, 'k') + "x", std::string(33, 'k'), "duration", "durations"};
    // Keys of the pool chosen by a bit mask, plus `extra` numbered keys to pass the on-stack room.
    const auto keys_of = [&pool](uint32_t mask, size_t extra) {
        std::vector<std::string> keys;
        for (size_t index = 0; index < pool.size(); ++index) {
            // The shift binds tighter than the &, so this tests bit number index of the mask:
            // 0x00421 has bits 0, 5 and 10 set and picks "barcode_front_score", "a" and "abcdefgh"
            // with a trailing zero byte.
            if ((mask >> index & 1) != 0) {
                keys.push_back(pool[index]);
            }
        }
        for (size_t index = 0; index < extra; ++index) {
            keys.push_back("extra_key_number_" + std::to_string(index));
        }
        return keys;
    };
    struct Case {
        const char* what;
        uint32_t target_mask;
        uint32_t source_mask;
        size_t source_extra;
    };
    // The pool has 19 keys, so 0x7ffff selects all of them. In the overlapping case the masks
    // share bits 12 to 15, four keys, and together cover the pool. With 100 extra keys, 16 of the
    // pool keys and all the extras are new to the target.
    const Case cases[] = {
            {"disjoint", 0x00155, 0x2aaaa, 0},   {"same keys", 0x7ffff, 0x7ffff, 0},
            {"overlapping", 0x0ff0f, 0x7f0f0, 0}, {"source inside target", 0x7ffff, 0x00421, 0},
            {"target inside source", 0x00421, 0x7ffff, 0}, {"many new keys", 0x00421, 0x7ffff, 100},
            {"empty source", 0x00421, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Metadata target;
        Metadata model;
        std::map<std::string, const int32_t*> addresses;
        for (const auto& key : keys_of(test.target_mask, 0)) {
            target.insert<int32_t>(key, 1);
            model.insert<int32_t>(key, 1);
            int32_t* stored = nullptr;
            ASSERT_TRUE(target.extract(key, stored));
            addresses[key] = stored;
        }
        Metadata source;
        for (const auto& key : keys_of(test.source_mask, test.source_extra)) {
            // Strings change the type of a held key; a long text checks that the value moves.
            source.emplace<std::string>(key, key + std::string(40, '.'));
        }
        // The model is filled before the merge, while the source still has its entries, and takes
        // each one by a separate insert that replaces the target's value.
        for (const auto& key : source.get_keys()) {
            model.insert(key.name, source.get_as_string(key.name));
        }

        target.merge(std::move(source));
        EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the merge leaves it empty
        EXPECT_EQ(text_of(target), text_of(model));
        EXPECT_TRUE(target == model);
        for (const auto& [key, address] : addresses) {
            // A key the source also held now stores a string, so its old int32 address no longer
            // applies. The remaining int32 values must not have moved. When both maps have the
            // same keys, nothing is left to compare here.
            if (!model.exists(key) || model.check_type(key) == typeid(int32_t)) {
                int32_t* stored = nullptr;
                ASSERT_TRUE(target.extract(key, stored));
                EXPECT_EQ(stored, address) << key;
            }
        }
        // The emptied source takes entries again; merging the same keys twice adds none.
        source.insert<int32_t>("a", 5);
        EXPECT_EQ(text_of(source), "{ (a=5) }");
        // The model equals the target by now, so this second merge meets only keys that are
        // already there and must replace values without adding entries.
        Metadata again(model);
        const size_t size = target.size();
        target.merge(std::move(again));
        EXPECT_EQ(target.size(), size);
        EXPECT_EQ(text_of(target), text_of(model));
    }
}
