#include "python/client_class.h"

namespace py = pybind11;

namespace pyrelay {

namespace {

// Stands in for the native client until the class is bound to it: without a constructor the
// class carries only its enumerations.
struct UnboundClient {};

}  // namespace

py::object register_client_class(py::module_& module) {
    return py::class_<UnboundClient>(module, "SeqRelay");
}

}  // namespace pyrelay
