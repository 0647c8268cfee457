#pragma once
// The library's full version text. Internal to libseq_relay (not exported, not installed):
// its callers are the library's own version queries, the demo and tests. Any thread.

#include <string>

namespace apps {

/// "<major>.<minor>.<patch>+<commit>" of this build. The argument is unused and kept for callers
/// that pass a verbosity flag.
std::string application_version_string(bool verbose = false);

}  // namespace apps
