// Entry point of the pyrelay extension module. PYBIND11_MODULE refuses any interpreter other than
// the 3.11 it is built for ("Python version mismatch: ...") and turns a failure while
// registering into ImportError: "initialization failed" with the Python error as its cause, or
// the text of a native exception.
#include "python/align_results.h"
#include "python/client_class.h"
#include "python/client_enumerations.h"
#include "python/released_lock.h"
#include "python/test_functions.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(pyrelay, module) {
    // Loads NumPy, which everything after it relies on.
    pyrelay::register_align_results_dtype();
    const pybind11::object client_class = pyrelay::register_client_class(module);
    pyrelay::register_client_enumerations(client_class);
    pyrelay::register_test_functions(module);
    pyrelay::wait_at_exit_for_released_scopes();
    pyrelay::close_gate_at_exit();
}
