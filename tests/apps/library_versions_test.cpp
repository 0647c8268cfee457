/*
 * Pins the version numbers and texts that the library reports. Each row pairs a free function with
 * the client's static method for the same version, and one parameterised test calls both and holds
 * them to the same numbers. A deliberate version change therefore has to be repeated in the table.
 */
#include "apps/library_versions.h"
#include "apps/seq_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Each version as the library function and the client's static method give it, written out.
struct KnownVersion {
    const char* name;
    apps::VersionTag (*library)();
    apps::VersionTag (*client)();
    int major;
    int minor;
    int patch;
    // MatchesRegex must match the whole text, so a stray suffix fails; dots are escaped to stand
    // for themselves.
    const char* text;  // a regular expression
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KnownVersion.
void PrintTo(const KnownVersion& version, std::ostream* out) { *out << version.name; }

class KnownVersions : public testing::TestWithParam<KnownVersion> {};

}  // namespace

TEST_P(KnownVersions, NumbersAndText) {
    const KnownVersion& expected = GetParam();
    for (const auto source : {expected.library, expected.client}) {
        const apps::VersionTag tag = source();
        EXPECT_EQ(tag.major, expected.major);
        EXPECT_EQ(tag.minor, expected.minor);
        EXPECT_EQ(tag.patch, expected.patch);
        EXPECT_THAT(tag.text, testing::MatchesRegex(expected.text));
    }
}

// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    LibraryVersions, KnownVersions,
    testing::Values(
        // The build's numbers with the abbreviated commit it was built from.
        KnownVersion{"software", &apps::software_version, &apps::SeqRelay::get_software_version, 0, 1, 0,
                     "0\\.1\\.0\\+([0-9a-f]{7,}|unknown)"},
        KnownVersion{"protocol", &apps::protocol_version, &apps::SeqRelay::get_protocol_version, 21, 0, 0,
                     "21\\.0\\.0"},
        KnownVersion{"api", &apps::api_version, &apps::SeqRelay::get_api_version, 9, 1, 0, "9\\.1\\.0"},
        KnownVersion{"data_wrappers", &apps::data_wrappers_version, &apps::SeqRelay::get_data_wrappers_version,
                     2, 0, 0, "2\\.0\\.0"}),
    [](const testing::TestParamInfo<KnownVersion>& info) { return std::string(info.param.name); });

TEST(LibraryVersions, ApplicationVersionStringIsTheSoftwareText) {
    EXPECT_EQ(apps::application_version_string(true), apps::software_version().text);
    EXPECT_EQ(apps::application_version_string(false), apps::software_version().text);
}
