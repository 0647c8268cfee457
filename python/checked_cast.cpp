#include "python/checked_cast.h"

#include <stdexcept>

namespace py = pybind11;

namespace pyrelay {

namespace {

// One of NumPy's abstract scalar types. The module loads NumPy at import, so the lookup imports
// nothing; the reference is kept for the life of the process.
PyTypeObject* numpy_type(const char* name) {
    return reinterpret_cast<PyTypeObject*>(py::object(py::module_::import("numpy").attr(name)).release().ptr());
}

bool is_instance(py::handle value, PyTypeObject* type) { return PyType_IsSubtype(Py_TYPE(value.ptr()), type) != 0; }

}  // namespace

void refuse_nul(const std::string& text, const std::string& what) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(what + " holds a NUL character, which would cut it short");
    }
}

std::optional<std::string> as_text(py::handle value) {
    py::detail::make_caster<std::string> caster;
    if (!caster.load(value, true)) {
        return std::nullopt;
    }
    return py::detail::cast_op<std::string>(std::move(caster));
}

std::string str_bytes(py::handle value) {
    // surrogateescape gives back the bytes of text that came from the server undecoded.
    const auto encoded =
            py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) {
        PyErr_Clear();
        throw std::invalid_argument("is not text that can be encoded as UTF-8");
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

py::list dict_items(const py::dict& dict) {
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    return items;
}

bool is_whole_number(py::handle value) {
    static PyTypeObject* const numpy_integer = numpy_type("integer");
    // NumPy's timedelta64 counts as an integer type but has no whole-number value.
    return PyLong_Check(value.ptr()) || (is_instance(value, numpy_integer) && PyIndex_Check(value.ptr()));
}

bool is_float_number(py::handle value) {
    static PyTypeObject* const numpy_floating = numpy_type("floating");
    return PyFloat_Check(value.ptr()) || is_instance(value, numpy_floating);
}

namespace detail {

std::optional<WholeNumber> whole_number(py::handle value) {
    // __index__ gives a NumPy scalar's Python value.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long signed_value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (signed_value == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (overflow == 0) {
        WholeNumber result;
        result.negative = signed_value < 0;
        result.negative_value = signed_value;
        result.value = static_cast<uint64_t>(signed_value);
        return result;
    }
    if (overflow < 0) {
        return std::nullopt;
    }
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(number.ptr());
    if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return std::nullopt;
    }
    WholeNumber result;
    result.value = unsigned_value;
    return result;
}

}  // namespace detail

}  // namespace pyrelay
