#pragma once
// Benchmark helper: ipc:// endpoints in one scratch folder of the process, made at first use and
// removed, with the sockets in it, when the program ends.

#include "tests/common/temp_dir.h"

#include <string>

namespace bench_support {

inline std::string temporary_endpoint(const std::string& name) {
    static const test_support::TempDir folder;
    return "ipc://" + (folder.path() / name).string();
}

}  // namespace bench_support
