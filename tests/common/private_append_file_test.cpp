/*
 * Runs PrivateAppendFile against real files in a temporary directory. The first test follows the
 * normal cycle of open, append, reopen and close; the others put something unsuitable at the path
 * and require open to fail without altering what the path leads to.
 */
#include "common/private_append_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using common::PrivateAppendFile;
using test_support::read_file;

// symlink_status looks at the entry itself instead of following a link, and the mask keeps just
// the read, write and execute bits.
fs::perms permissions(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(PrivateAppendFile, NewFileIsOwnerOnlyAndAppendedTo) {
    test_support::TempDir dir;
    const fs::path path = dir.path().string() + "/new.log";
    const mode_t old_mask = ::umask(0);  // the file's own mode must not rely on the umask
    PrivateAppendFile file;
    // The result is stored instead of asserted at once, so that the process-wide umask is restored
    // before a failed ASSERT can leave the test.
    const bool opened = file.open(path);
    ::umask(old_mask);
    ASSERT_TRUE(opened);
    EXPECT_EQ(permissions(path), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(file.append("one", "\n"));
    EXPECT_TRUE(file.append("two\n"));
    // "one" with its newline and "two" with its newline make 4 + 4 bytes.
    EXPECT_EQ(file.size(), 8U);

    // Reopened, it counts what is already there and keeps it.
    ASSERT_TRUE(file.open(path));
    EXPECT_EQ(file.size(), 8U);
    EXPECT_TRUE(file.append("three\n"));
    file.close();
    EXPECT_FALSE(file.is_open());
    // After close, append reports failure and leaves the file as it was, as the content check
    // below confirms.
    EXPECT_FALSE(file.append("closed"));
    EXPECT_EQ(read_file(path.string()), "one\ntwo\nthree\n");
}

TEST(PrivateAppendFile, RefusesWhatOthersCanPlantAtTheName) {
    test_support::TempDir dir;
    const fs::path root = dir.path().string();
    const fs::path target = root / "target";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    // Links and the second name would redirect the writes to a file elsewhere, while a FIFO
    // without a reader would block an ordinary open for writing.
    const std::vector<Case> cases = {
        {"link to an existing file", [&](const fs::path& at) { fs::create_symlink(target, at); }},
        {"link to a missing file", [&](const fs::path& at) { fs::create_symlink(root / "missing", at); }},
        {"second name of a file", [&](const fs::path& at) { fs::create_hard_link(target, at); }},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"directory", [](const fs::path& at) { fs::create_directory(at); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, so that damage done in one case cannot be blamed on the
        // next.
        std::ofstream(target, std::ios::trunc) << "target\n";
        const fs::path at = root / ("planted" + std::to_string(index++));
        c.plant(at);
        PrivateAppendFile file;
        EXPECT_FALSE(file.open(at));
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(read_file(target.string()), "target\n");
        // Creating a file through the dangling link would have made this one appear.
        EXPECT_FALSE(fs::exists(root / "missing"));
    }
}

TEST(PrivateAppendFile, RefusesAnotherUsersFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    test_support::TempDir dir;
    const fs::path path = dir.path().string() + "/theirs.log";
    std::ofstream(path) << "theirs\n";
    // The id only has to differ from the effective user id 0 under which this part runs.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    PrivateAppendFile file;
    EXPECT_FALSE(file.open(path));
    EXPECT_EQ(read_file(path.string()), "theirs\n");
}

}  // namespace
