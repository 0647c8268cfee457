#pragma once
// Benchmark helper: ipc:// endpoints in one temporary directory of the process, made at first use.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace bench_support {

inline std::string temporary_endpoint(const std::string& name) {
    static const std::string directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "seq_relay_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }();
    return "ipc://" + directory + "/" + name;
}

}  // namespace bench_support
