/*
 * Covers the conversion between barcode numbers and names: filling a number into a pattern,
 * joining two names into a dual name, and splitting a dual name into its outer and inner parts.
 * Malformed patterns and names too short to join throw, whereas a dual name that cannot be split
 * only returns false.
 */
#include "bam/barcode_naming.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace brim::util::barcode_naming;

TEST(BarcodeNaming, NormalisedIds) {
    struct Case {
        const char* pattern;
        int index;
        bool a_flag;
        const char* expected;
    };
    // The width is a minimum: 5 becomes 05, but 112 keeps its three digits. The flag adds an a to
    // 12 and has no effect on 11.
    const Case cases[] = {
            {"barcode%02i", 5, false, "barcode05"},   {"barcode%02i", 12, true, "barcode12a"},
            {"barcode%02i", 11, true, "barcode11"},   {"barcode%02i", 112, false, "barcode112"},
            {"barcode%i", 0, false, "barcode0"},      {"BC%03iX", 7, false, "BC007X"},
            {"%i", -3, false, "-3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generate_normalised_id(c.pattern, c.index, c.a_flag), c.expected) << c.pattern;
    }
}

TEST(BarcodeNaming, MalformedPatternsThrow) {
    // A pattern needs exactly one %i, optionally with zero padding. Another conversion, a flag
    // such as -, a precision, a second percent sign or no placeholder is refused.
    for (const char* pattern : {"", "NB%02d", "x%-2i", "%i%%", "barcode%02", "barcode%", "plain",
                                "%s%i", "a%5.2i"}) {
        try {
            (void)generate_normalised_id(pattern, 1, false);
            ADD_FAILURE() << "accepted " << pattern;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid normalised pattern: ") + pattern);
        }
    }
}

TEST(BarcodeNaming, DualIds) {
    // The last two characters of a name are carried over, which is why both names need at least
    // two.
    EXPECT_EQ(generate_dual_normalised_id("barcode01", "barcode02"),
              "barcode_external01_internal02");
    EXPECT_EQ(generate_dual_normalised_id("barcode12a", "barcode03"),
              "barcode_external2a_internal03");
    EXPECT_THROW((void)generate_dual_normalised_id("b", "barcode02"), std::out_of_range);
    EXPECT_THROW((void)generate_dual_normalised_id("barcode01", ""), std::out_of_range);
}

TEST(BarcodeNaming, ExtractDualBarcodes) {
    const std::string pattern = "barcode%02i";
    struct Case {
        const char* name;
        bool with_pattern;
        bool ok;
        const char* outer;
        const char* inner;
    };
    // With a pattern the number is read as an int and formatted anew, so xy and 99999999999 are
    // refused. Without one the parts are returned as they stand, and xy is accepted.
    const Case cases[] = {
            {"barcode_external01_internal02", true, true, "barcode01", "barcode02"},
            {"barcode_external01_internal02", false, true, "external01", "internal02"},
            {"barcode_external12a_internal03", true, true, "barcode12a", "barcode03"},
            {"barcode_external2a_internal03", true, true, "barcode02", "barcode03"},
            {"barcode_external-4_internal03", true, true, "barcode-4", "barcode03"},
            {"barcode_external_internal02", true, false, "", ""},
            {"barcode_external01_internal02_x", true, false, "", ""},
            {"Barcode_external01_internal02", true, false, "", ""},
            {"barcode_externalxy_internal02", true, false, "", ""},
            {"barcode_externalxy_internal02", false, true, "externalxy", "internal02"},
            {"barcode_external01_internal99999999999", true, false, "", ""},
            {"barcode_external+1_internal02", true, false, "", ""},
            {"barcode_external01__internal02", true, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker values show that neither output is touched on failure, even when the outer
        // half is valid and only the inner number overflows.
        std::string outer = "o", inner = "i";
        EXPECT_EQ(extract_dual_barcodes(c.name, c.with_pattern ? &pattern : nullptr, outer, inner),
                  c.ok);
        EXPECT_EQ(outer, c.ok ? c.outer : "o");
        EXPECT_EQ(inner, c.ok ? c.inner : "i");
    }
    const std::string bad = "NB%02d";
    std::string outer, inner;
    EXPECT_THROW((void)extract_dual_barcodes("barcode_external01_internal02", &bad, outer, inner),
                 std::runtime_error);
}

}  // namespace
