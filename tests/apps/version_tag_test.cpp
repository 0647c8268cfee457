/*
 * Checks that version numbers are joined by dots with their signs kept, and that the application
 * version is the same for both flag values.
 */
#include "apps/application_version.h"
#include "apps/version_tag.h"

#include <gtest/gtest.h>

TEST(VersionTag, TextJoinsSignedNumbers) {
    EXPECT_EQ(apps::VersionTag(21, 0, 0).text, "21.0.0");
    EXPECT_EQ(apps::VersionTag(1, -2, 30).text, "1.-2.30");
}

TEST(VersionTag, ApplicationVersionCarriesCommit) {
    const std::string text = apps::application_version_string(true);
    EXPECT_EQ(text, apps::application_version_string(false));
    EXPECT_NE(text.find('+'), std::string::npos);
    // Something has to follow the plus sign: a text ending in it would have exactly this size.
    EXPECT_GT(text.size(), text.find('+') + 1);
}
