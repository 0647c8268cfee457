#pragma once
// Test helper: checks the include rules between the folders of a source tree. Each library
// folder may include only itself and the folders ranked below it; the free folders (the test
// server, tools) may include any library folder and themselves; the include graph between
// folders must have no circle. Plain functions over files read from disk.

#include <filesystem>
#include <string>
#include <vector>

namespace layering {

struct FolderRules {
    /// Library folders from the lowest to the highest.
    std::vector<std::string> ranked;
    /// Folders outside the library that may include any library folder.
    std::vector<std::string> free;
};

/// The rules of this project.
FolderRules project_rules();

/// One line per broken rule: "<file>:<line> includes <folder>/..." for a forbidden include, and
/// "circle: a -> b -> a" for a circle between folders. Empty when the tree keeps the rules.
std::vector<std::string> check_includes(const std::filesystem::path& root, const FolderRules& rules);

}  // namespace layering
