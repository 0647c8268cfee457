#pragma once
// The four enumerations of the client class (status, result, pass_read_result, read_priority),
// mirroring the exported codes value for value. Registered once at import, with the interpreter
// lock held; every value is also an attribute of the enclosing scope.

#include <pybind11/pybind11.h>

namespace pyrelay {

void register_client_enumerations(pybind11::handle scope);

}  // namespace pyrelay
