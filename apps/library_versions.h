#pragma once
// The versions the exported client reports: the library's own build, the wire protocol, the
// exported interface and the data containers. Internal to the library (the client class
// forwards to these); stateless, callable from any thread.

#include "apps/version_tag.h"

#include <string>

namespace apps {

/// The numbers this library was built with; `text` is application_version_string().
[[nodiscard]] VersionTag software_version();
/// 21.0.0, the version every protocol message carries.
[[nodiscard]] VersionTag protocol_version();
/// 9.1.0.
[[nodiscard]] VersionTag api_version();
/// 2.0.0.
[[nodiscard]] VersionTag data_wrappers_version();

/// Full version text of this build: "<major>.<minor>.<patch>+<commit>". The argument is unused
/// and kept for callers that pass a verbosity flag.
[[nodiscard]] std::string application_version_string(bool verbose = false);

}  // namespace apps
