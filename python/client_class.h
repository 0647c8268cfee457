#pragma once
// The client class "SeqRelay" of the module: apps::SeqRelayPy with its constructor, methods,
// documentation texts and static queries, in the order Python sees them. Registered once at
// import, with the interpreter lock held, before the enumerations that are nested in it. Python
// owns every instance; deallocating one destroys its clients without the interpreter lock.

#include <pybind11/pybind11.h>

namespace pyrelay {

// Adds the class to the module and returns it as the scope of its enumerations.
pybind11::object register_client_class(pybind11::module_& module);

}  // namespace pyrelay
