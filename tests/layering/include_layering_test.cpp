/*
 * Runs check_includes over small trees written to a temporary folder and compares the whole
 * returned list, so the wording and the order of the messages both count. The last test applies
 * the same project rules to the directory named by SEQ_RELAY_SOURCE_DIR.
 */
#include "include_layering.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using layering::check_includes;
using layering::project_rules;

using Lines = std::vector<std::string>;

// A scratch tree of source files with the given include lines.
class Tree {
public:
    // Creates missing parent folders and returns the tree so that calls can be chained. The
    // temporary stream closes at the end of its statement, so the text is on disk before the check
    // reads it.
    Tree& file(const std::string& path, const std::string& text) {
        const fs::path full = root() / path;
        fs::create_directories(full.parent_path());
        std::ofstream(full) << text;
        return *this;
    }
    fs::path root() const { return m_dir.path().string(); }

private:
    test_support::TempDir m_dir;
};

// The last line of ipc_tools/t.cpp starts with a slash instead of #, so it is not taken as an
// include; if it were, "apps" would be reported as ranked above "ipc_tools".
TEST(IncludeLayering, DownwardIncludesPass) {
    Tree tree;
    tree.file("common/a.h", "#include <vector>\n#include \"common/b.h\"\n")
        .file("bam/r.cpp", "#include \"data_wrappers/m.h\"\n#include \"common/a.h\"\n")
        .file("apps/x.cpp", "# include \"ipc_tools/i.h\"\n#include \"ipc_tools/vexil_generated.h\"\n")
        .file("test_server/s.cpp", "#include \"apps/x.h\"\n#include \"common/a.h\"\n")
        .file("ipc_tools/t.cpp", "#include \"flatbuffers/flatbuffers.h\"\n// #include is text here: \"apps/x.h\"\n");
    EXPECT_EQ(check_includes(tree.root(), project_rules()), Lines{});
}

TEST(IncludeLayering, UpwardIncludesAndCirclesFail) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        Lines problems;
    };
    // Expected lists follow the scan: ranked folders from low to high, then free folders, then
    // circles. When "bam" and "interfaces" include each other, only the upward include is
    // forbidden, yet the circle is reported as well. It starts at "bam" because the graph is a
    // std::map and is visited in name order.
    const std::vector<Case> cases = {
        {"a lower folder includes a higher one",
         {{"bam/r.cpp", "#include \"bam/r.h\"\n#include \"interfaces/read.h\"\n"}},
         {"bam/r.cpp:2 includes interfaces/..."}},
        {"the lowest folder includes the next",
         {{"common/c.h", "#include \"data_wrappers/m.h\"\n"}},
         {"common/c.h:1 includes data_wrappers/..."}},
        {"a library folder includes the test server",
         {{"ipc_tools/i.cpp", "#include \"test_server/s.h\"\n"}},
         {"ipc_tools/i.cpp:1 includes test_server/..."}},
        {"two folders include each other",
         {{"bam/r.cpp", "#include \"interfaces/read.h\"\n"}, {"interfaces/read.h", "#include \"bam/r.h\"\n"}},
         {"bam/r.cpp:1 includes interfaces/...", "circle: bam -> interfaces -> bam"}},
        {"free folders in a circle",
         {{"test_server/s.cpp", "#include \"tools/t.h\"\n"}, {"tools/t.cpp", "#include \"test_server/s.h\"\n"}},
         {"test_server/s.cpp:1 includes tools/...", "tools/t.cpp:1 includes test_server/...",
          "circle: test_server -> tools -> test_server"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        for (const auto& [path, text] : c.files) {
            tree.file(path, text);
        }
        EXPECT_EQ(check_includes(tree.root(), project_rules()), c.problems);
    }
}

// Folders are looked up directly below this directory, so a new one is checked only once
// project_rules lists it.
TEST(IncludeLayering, ThisTreeKeepsTheRules) {
    EXPECT_EQ(check_includes(SEQ_RELAY_SOURCE_DIR, project_rules()), Lines{});
}

}  // namespace
