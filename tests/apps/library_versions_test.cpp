#include "apps/library_versions.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct FixedVersion {
    const char* name;
    apps::VersionTag (*version)();
    int major;
    int minor;
    int patch;
    const char* text;
};

void PrintTo(const FixedVersion& version, std::ostream* out) { *out << version.name; }

class FixedVersions : public testing::TestWithParam<FixedVersion> {};

}  // namespace

TEST_P(FixedVersions, NumbersAndText) {
    const FixedVersion& expected = GetParam();
    const apps::VersionTag tag = expected.version();
    EXPECT_EQ(tag.major, expected.major);
    EXPECT_EQ(tag.minor, expected.minor);
    EXPECT_EQ(tag.patch, expected.patch);
    EXPECT_EQ(tag.text, expected.text);
}

INSTANTIATE_TEST_SUITE_P(
    LibraryVersions, FixedVersions,
    testing::Values(FixedVersion{"protocol", &apps::protocol_version, 21, 0, 0, "21.0.0"},
                    FixedVersion{"api", &apps::api_version, 9, 1, 0, "9.1.0"},
                    FixedVersion{"data_wrappers", &apps::data_wrappers_version, 2, 0, 0, "2.0.0"}),
    [](const testing::TestParamInfo<FixedVersion>& info) { return std::string(info.param.name); });

TEST(LibraryVersions, SoftwareVersionIsTheBuildWithItsCommit) {
    const apps::VersionTag tag = apps::software_version();
    EXPECT_EQ(tag.major, SEQ_RELAY_VERSION_MAJOR);
    EXPECT_EQ(tag.minor, SEQ_RELAY_VERSION_MINOR);
    EXPECT_EQ(tag.patch, SEQ_RELAY_VERSION_PATCH);

    const std::string numbers = apps::VersionTag(tag.major, tag.minor, tag.patch).text;
    EXPECT_EQ(tag.text, numbers + "+" + SEQ_RELAY_COMMIT);
    EXPECT_GT(std::string(SEQ_RELAY_COMMIT).size(), 0u);
    EXPECT_EQ(apps::application_version_string(true), tag.text);
    EXPECT_EQ(apps::application_version_string(false), tag.text);
}
