/*
 * Scans the folders named in the rules, file by file and line by line, and turns each quoted
 * include of a listed folder into a possible problem message and an edge of a folder graph. The
 * graph is searched for circles only after the last file is read, so circle messages come after
 * all include messages. The scan is purely textual: an include inside a disabled #if block counts
 * like any other.
 */
#include "include_layering.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace layering {

namespace fs = std::filesystem;

// The position in the first list is the rank: "common" (0) may include only itself, while "bam"
// (2) may include "common" and "data_wrappers". A new library folder has to stand after every
// folder it includes. A folder in neither list is not scanned, and includes of it are ignored.
FolderRules project_rules() {
    return {{"common", "data_wrappers", "bam", "interfaces", "ipc_tools", "seq_relay", "apps", "python"},
            {"test_server", "tools"}};
}

namespace {

bool is_source(const fs::path& path) {
    const auto extension = path.extension();
    return extension == ".h" || extension == ".hpp" || extension == ".cpp" || extension == ".cc";
}

// The first path element of a quoted include ("bam" of #include "bam/x.h"); empty for any other line.
std::string included_folder(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') {
        return {};
    }
    // Blanks may follow the #, so "# include" is accepted as well.
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) {
        return {};
    }
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"') {
        return {};
    }
    const std::size_t slash = line.find('/', at + 1);
    const std::size_t quote = line.find('"', at + 1);
    // npos is the largest value, so "b.h" without a slash gives an empty name. So does a slash
    // found only after the closing quote, as in a trailing comment.
    return slash < quote ? line.substr(at + 1, slash - at - 1) : std::string();
}

// Folder -> folders it includes, in a stable order.
using Graph = std::map<std::string, std::set<std::string>>;

// Depth-first search in which a finished folder is never entered again, so an edge that closes a
// circle is reported once, however many paths lead to it.
void find_circles(const Graph& graph, std::vector<std::string>& problems) {
    std::map<std::string, int> state;  // 0 unseen, 1 on the current path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& folder) {
        state[folder] = 1;
        path.push_back(folder);
        if (const auto edges = graph.find(folder); edges != graph.end()) {
            for (const auto& next : edges->second) {
                if (state[next] == 1) {
                    std::string text = "circle: ";
                    // State 1 means that next is on the path, so the find succeeds. With path a,
                    // b, c and an edge from c to b, the text becomes "circle: b -> c -> b",
                    // without the a that merely led there.
                    for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) {
                        text += *at + " -> ";
                    }
                    problems.push_back(text + next);
                } else if (state[next] == 0) {
                    visit(next);
                }
            }
        }
        path.pop_back();
        state[folder] = 2;
    };
    for (const auto& [folder, edges] : graph) {
        if (state[folder] == 0) {
            visit(folder);
        }
    }
}

}  // namespace

std::vector<std::string> check_includes(const fs::path& root, const FolderRules& rules) {
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < rules.ranked.size(); ++i) {
        rank[rules.ranked[i]] = i;
    }
    const std::set<std::string> free(rules.free.begin(), rules.free.end());
    const auto allowed = [&](const std::string& from, const std::string& to) {
        if (from == to) {
            return true;
        }
        const auto to_rank = rank.find(to);
        if (to_rank == rank.end()) {
            return false;  // a library folder never includes the free folders, nor they each other
        }
        // A free folder may include any ranked one; a ranked folder needs a strictly higher rank.
        // The order matters: free folders have no rank, and at() would throw for them.
        return free.contains(from) || rank.at(from) > to_rank->second;
    };

    std::vector<std::string> problems;
    Graph graph;
    std::vector<std::string> folders = rules.ranked;
    folders.insert(folders.end(), rules.free.begin(), rules.free.end());
    for (const auto& from : folders) {
        // Iterating over a missing directory would throw, so a tree may hold just some of the
        // listed folders.
        if (!fs::is_directory(root / from)) {
            continue;
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root / from)) {
            if (entry.is_regular_file() && is_source(entry.path())) {
                files.push_back(entry.path());
            }
        }
        // Directory iteration has no defined order; sorting keeps the messages the same from run
        // to run.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file);
            int number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                const std::string to = included_folder(line);
                if (!rank.contains(to) && !free.contains(to)) {
                    continue;  // not a folder of the tree (a generated or third-party path)
                }
                // Forbidden includes become edges too, so one line can lead to both an include
                // message and a circle. An include within the same folder is left out, as it would
                // show up as a circle of one.
                if (to != from) {
                    graph[from].insert(to);
                }
                if (!allowed(from, to)) {
                    problems.push_back(fs::relative(file, root).string() + ":" + std::to_string(number) + " includes " +
                                       to + "/...");
                }
            }
        }
    }
    find_circles(graph, problems);
    return problems;
}

}  // namespace layering
