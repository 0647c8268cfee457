#pragma once
// Conversions of the values given to set_params into typed metadata: the value types of the
// connection-level parameters, one value converted to a target type, and a list of str joined
// into one text. Run with the interpreter lock held; the type map is constant after start-up.

#include "data_wrappers/metadata.h"

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <typeindex>

namespace pyrelay {

// The nine connection-level parameter names and the type each value is converted to.
extern const std::map<std::string, std::type_index> connection_param_types;

// Converts `value` to `type` and stores it under `key`. Text takes a str unchanged, joins a list
// of str, and takes None as the empty text; the file parameters (align_ref, bed_file,
// poly_a_config) also take an os.PathLike. Integers take an int or a NumPy integer within their
// range; bool takes None as false and other objects by their truth value; floats follow
// pybind11's conversions. Throws, with a text saying why (the caller names the key):
// std::invalid_argument for a value of another type, an integer out of range, or text holding a
// NUL or '>' (which the connection string cannot carry); std::runtime_error "Could not convert
// python list to string." for a list with an element that is not a str. A type outside the
// eight stores nothing.
void param_value_to_metadata(brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
                             pybind11::handle value, const std::type_index& type);

// Joins the elements with single spaces into `text`. False at the first element that is not a
// str; `text` then holds what was joined before it.
[[nodiscard]] bool str_list_to_std_string(const pybind11::list& list, std::string& text);

}  // namespace pyrelay
