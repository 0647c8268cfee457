#pragma once
// The module's test functions: each runs one or two conversions on fixed inputs, so a Python test
// suite can compare the results with known dictionaries without a server; and two that hold the
// interpreter lock until an event, to run as atexit callbacks around the module's own (see
// released_lock.h). Registered once at import; they keep the interpreter lock and touch no client.

#include <pybind11/pybind11.h>

namespace pyrelay {

void register_test_functions(pybind11::module_& module);

}  // namespace pyrelay
