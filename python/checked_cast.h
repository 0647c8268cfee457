#pragma once
// Conversion of a Python object to a C++ value with pybind11's own rules (implicit conversions
// allowed), failing with a cast error that names the Python type. Call with the interpreter lock
// held.

#include <pybind11/pybind11.h>

#include <string>

namespace pyrelay {

template <typename T>
T checked_cast(pybind11::handle value) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        throw pybind11::cast_error(
            "Unable to cast Python instance of type " +
            static_cast<std::string>(pybind11::str(pybind11::type::handle_of(value))) +
            " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
            "for details)");
    }
    return pybind11::detail::cast_op<T>(std::move(caster));
}

}  // namespace pyrelay
