#pragma once
// RuntimeWarnings through which pyrelay tells Python why a call was refused or failed. Call with
// the interpreter lock held.

#include <string>

namespace pyrelay {

// Issues the warning; text that is not UTF-8 (a read id, say) is escaped. False when a warning
// filter turned it into an exception, which is then the pending Python error.
[[nodiscard]] bool issue_runtime_warning(const std::string& message);

// The same, raising that exception as pybind11::error_already_set.
void warn(const std::string& message);

}  // namespace pyrelay
