#include "apps/version_tag.h"

#include <gtest/gtest.h>

TEST(VersionTag, TextJoinsSignedNumbers) {
    const apps::VersionTag tag(21, 0, 0);
    EXPECT_EQ(tag.major, 21);
    EXPECT_EQ(tag.minor, 0);
    EXPECT_EQ(tag.patch, 0);
    EXPECT_EQ(tag.text, "21.0.0");
    EXPECT_EQ(apps::VersionTag(1, -2, 30).text, "1.-2.30");
}
