/*
 * Turns a text into a RuntimeWarning, escaping undecodable bytes first; warn raises the error that
 * issue_runtime_warning leaves pending.
 */
#include "python/runtime_warning.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace pyrelay {

bool issue_runtime_warning(const std::string& message) {
    const auto text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    // A failed decoding skips the warning and returns false with its own error pending.
    return text && PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(text.ptr()), 1) == 0;
}

void warn(const std::string& message) {
    if (!issue_runtime_warning(message)) {
        throw py::error_already_set();
    }
}

}  // namespace pyrelay
