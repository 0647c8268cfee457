#pragma once
// Conversions of Python objects to C++ values: pybind11's own rules (implicit conversions
// allowed), failing with a cast error that names the Python type; and whole numbers, from an int
// or a NumPy integer scalar, checked against the range of their target type. Call with the
// interpreter lock held.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace pyrelay {

// The name of the value's type, for messages.
inline std::string type_name(pybind11::handle value) {
    return Py_TYPE(value.ptr())->tp_name;
}

template <typename T>
T checked_cast(pybind11::handle value) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        throw pybind11::cast_error(
            "Unable to cast Python instance of type " +
            type_name(value) +
            " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
            "for details)");
    }
    return pybind11::detail::cast_op<T>(std::move(caster));
}

// The UTF-8 bytes of a str, surrogate escapes turned back into the bytes they stand for;
// std::invalid_argument for a str that has no such bytes (a lone surrogate).
std::string str_bytes(pybind11::handle value);

// A str, bytes or bytearray as text; nothing for any other object.
std::optional<std::string> as_text(pybind11::handle value);

// The (key, value) pairs of a dictionary, held by references of their own: a conversion that runs
// Python code (__index__, __bool__, __fspath__) may change the dictionary without freeing them.
pybind11::list dict_items(const pybind11::dict& dict);

// std::invalid_argument "<what> holds a NUL character, ..." when `text` holds one: the library
// hands addresses and names on as C strings, which end there.
void refuse_nul(const std::string& text, const std::string& what);

// An int, a bool or a NumPy integer scalar: what a whole-number value may be given as.
bool is_whole_number(pybind11::handle value);
// A float or a NumPy floating scalar (of any width): what a real-number value may be given as.
bool is_float_number(pybind11::handle value);

// "0..4294967295": the range of T, for messages.
template <typename T>
std::string range_text() {
    return std::to_string(std::numeric_limits<T>::min()) + ".." + std::to_string(std::numeric_limits<T>::max());
}

namespace detail {
// A whole number in -2^63..2^64-1; nothing beyond. Throws pybind11::error_already_set when the
// object's __index__ raises.
struct WholeNumber {
    bool negative = false;
    int64_t negative_value = 0;  // when negative
    uint64_t value = 0;          // otherwise
};
std::optional<WholeNumber> whole_number(pybind11::handle value);
}  // namespace detail

// The value of a whole number (see is_whole_number) when it lies in T's range; nothing outside it.
template <typename T>
std::optional<T> whole_number_in_range(pybind11::handle value) {
    static_assert(std::numeric_limits<T>::is_integer && sizeof(T) <= 8);
    const auto number = detail::whole_number(value);
    if (!number) {
        return std::nullopt;
    }
    if (number->negative) {
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (number->negative_value >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
                return static_cast<T>(number->negative_value);
            }
        }
        return std::nullopt;
    }
    if (number->value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(number->value);
}

}  // namespace pyrelay
