#pragma once
// The client class "SeqRelay" of the module. Registered once at import, with the interpreter lock
// held, before the enumerations that are nested in it.

#include <pybind11/pybind11.h>

namespace pyrelay {

// Adds the class to the module and returns it as the scope of its enumerations.
pybind11::object register_client_class(pybind11::module_& module);

}  // namespace pyrelay
