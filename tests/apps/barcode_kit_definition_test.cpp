/*
 * Checks how a kit definition turns a barcode index into a name, and when it refuses. One test
 * covers plain construction, copying and moving, a table covers naming and its errors, and the
 * last test builds the definition from a decoded protocol kit. Naming depends on the index range,
 * the naming flag and the pattern together, so the table varies all three.
 */
#include "apps/barcode_kit_definition_impl.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace apps::server_query {
namespace {

using test_support::thrown_text;

TEST(BarcodeKitDefinition, KeepsWhatItWasMadeWith) {
    const BarcodeKitDefinition kit("kit_24_dual", 1, 24, true, false, "barcode%02i");
    EXPECT_EQ(kit.kit_name(), "kit_24_dual");
    EXPECT_EQ(kit.first_index(), 1);
    EXPECT_EQ(kit.last_index(), 24);
    EXPECT_TRUE(kit.is_both_ends());

    // Copies share the data; a moved-from definition still answers.
    BarcodeKitDefinition source = kit;
    // The source is a non-const copy, because std::move on the const kit could not select a move
    // constructor and the checks below would then say nothing about moved-from definitions.
    const BarcodeKitDefinition moved = std::move(source);
    EXPECT_EQ(moved.kit_name(), "kit_24_dual");
    EXPECT_EQ(source.kit_name(), "kit_24_dual");
    EXPECT_EQ(source.generate_barcode_name(3, 0), "barcode03");
}

TEST(BarcodeKitDefinition, BarcodeNames) {
    struct Case {
        int first_index;
        int last_index;
        bool naming_flag;
        std::string pattern;
        int index;
        std::string name;  // or the text thrown
    };
    // The prefix records which exception type was caught, so the right message thrown as the wrong
    // type still fails its row.
    const std::string out_of_range = "out_of_range: ";
    const std::string runtime = "runtime_error: ";
    // The naming flag matters for index 12 alone: with it 12 becomes "barcode12a", while 7 stays
    // "barcode07". A first index of -1, or one above the last, means there are no numbered
    // barcodes, and that outranks the range check: 1000 with [-1, 24] returns the pattern instead
    // of throwing.
    const std::vector<Case> cases = {
            {1, 24, true, "barcode%02i", 12, "barcode12a"},
            {1, 24, true, "barcode%02i", 7, "barcode07"},
            {1, 24, true, "barcode%02i", 1, "barcode01"},
            {1, 24, true, "barcode%02i", 24, "barcode24"},
            {1, 24, false, "barcode%02i", 12, "barcode12"},
            {1, 96, true, "bc%i", 96, "bc96"},
            {0, 0, false, "bc%02i", 0, "bc00"},
            {1, 24, true, "barcode%02i", 25, out_of_range + "get_outer_barcode index 25 out of range [1 .. 24]"},
            {1, 24, true, "barcode%02i", 0, out_of_range + "get_outer_barcode index 0 out of range [1 .. 24]"},
            {3, 5, false, "bc%i", -7, out_of_range + "get_outer_barcode index -7 out of range [3 .. 5]"},
            {1, 24, false, "barcode", 5, runtime + "Invalid normalised pattern: barcode"},
            {1, 24, false, "", 5, runtime + "Invalid normalised pattern: "},
            {1, 24, false, "bc%i_%i", 5, runtime + "Invalid normalised pattern: bc%i_%i"},
            // No numbered barcodes: the pattern as it stands, whatever the index.
            {-1, 24, true, "barcode%02i", 12, "barcode%02i"},
            {-1, 24, true, "barcode%02i", 1000, "barcode%02i"},
            {-1, -1, false, "single", -1, "single"},
            {5, 3, false, "bc%i", 4, "bc%i"},
    };
    for (const auto& c : cases) {
        const BarcodeKitDefinition kit("kit_x", c.first_index, c.last_index, false, c.naming_flag, c.pattern);
        std::string name;
        try {
            name = kit.generate_barcode_name(c.index, 0);
            // The second argument changes nothing.
            EXPECT_EQ(kit.generate_barcode_name(c.index, 99), name);
        } catch (const std::out_of_range& e) {
            // Neither caught type derives from the other, so the order of the handlers does not
            // matter; an exception of another kind leaves the loop and fails the test.
            name = out_of_range + e.what();
        } catch (const std::runtime_error& e) {
            name = runtime + e.what();
        }
        EXPECT_EQ(name, c.name) << c.pattern << " [" << c.first_index << ", " << c.last_index << "] " << c.index;
    }
}

TEST(BarcodeKitDefinition, MadeFromTheDecodedKitFieldByField) {
    for (const bool flag : {false, true}) {
        // The two flags get opposite values so that swapping them during conversion would show.
        // With flag false the naming flag is true and 12 gives "bc12a"; with flag true it gives
        // "bc12".
        const seq_relay::server_proxy::BarcodeKit decoded{"kit_12_single", 3, 14, flag, !flag, "bc%02i"};
        const BarcodeKitDefinition kit = create_barcode_kit_definition(decoded);
        EXPECT_EQ(kit.kit_name(), "kit_12_single");
        EXPECT_EQ(kit.first_index(), 3);
        EXPECT_EQ(kit.last_index(), 14);
        EXPECT_EQ(kit.is_both_ends(), flag);
        EXPECT_EQ(kit.generate_barcode_name(12, 0), flag ? "bc12" : "bc12a");
        // 15 is one past the last index, and the range in the message shows that both bounds were
        // carried over.
        EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)kit.generate_barcode_name(15, 0); }),
                  "get_outer_barcode index 15 out of range [3 .. 14]");
    }
}

}  // namespace
}  // namespace apps::server_query
