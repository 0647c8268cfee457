#include "python/param_conversions.h"

#include "python/checked_cast.h"

#include <stdexcept>
#include <type_traits>

namespace py = pybind11;

namespace pyrelay {

const std::map<std::string, std::type_index> connection_param_types = {
    {"client_name", typeid(std::string)},
    {"query_timeout", typeid(unsigned int)},
    {"pass_read_timeout", typeid(unsigned int)},
    {"server_file_load_timeout", typeid(unsigned int)},
    {"connection_timeout", typeid(unsigned int)},
    {"reconnect_timeout", typeid(unsigned int)},
    {"max_reads_queued", typeid(unsigned long)},
    {"max_message_size", typeid(unsigned long)},
    {"max_server_read_failures", typeid(unsigned long)},
};

namespace {

// Whole numbers are an int or a NumPy integer within the type's range; other types follow
// pybind11's conversions.
template <typename T>
T converted(py::handle value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (!is_whole_number(value)) {
            throw std::invalid_argument("takes an int, not " + type_name(value));
        }
        const auto number = whole_number_in_range<T>(value);
        if (!number) {
            throw std::invalid_argument("is " + static_cast<std::string>(py::str(value)) + ", outside " +
                                        range_text<T>());
        }
        return *number;
    } else {
        py::detail::make_caster<T> caster;
        if (!caster.load(value, true)) {
            throw std::invalid_argument(std::string("takes a ") + (std::is_same_v<T, bool> ? "bool" : "float") +
                                        ", not " + type_name(value));
        }
        return py::detail::cast_op<T>(std::move(caster));
    }
}

// Stores the value converted to the one of `Types` that `type` names.
template <typename... Types>
void store_converted(brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
                     py::handle value, const std::type_index& type) {
    (void)((type == typeid(Types) && (metadata.insert<Types>(key, converted<Types>(value)), true)) || ...);
}

// Text parameters that name files, which also take an os.PathLike.
bool is_path_param(const std::string& key) {
    return key == "align_ref" || key == "bed_file" || key == "poly_a_config";
}

// A path in the bytes the file system knows it by: str is encoded as the interpreter encodes
// file names (surrogateescape keeps names that are not UTF-8), bytes from __fspath__ stay.
std::string path_text(py::handle value) {
    const auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
    if (!path) {
        throw py::error_already_set();
    }
    const auto encoded = PyBytes_Check(path.ptr())
                             ? path
                             : py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) {
        throw py::error_already_set();
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

bool is_path_like(py::handle value) {
    auto* const type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    return PyUnicode_Check(value.ptr()) || PyObject_HasAttrString(type, "__fspath__") != 0;
}

std::string text_of(const std::string& key, py::handle value) {
    std::string text;
    if (is_path_param(key) && is_path_like(value)) {
        text = path_text(value);
    } else if (PyUnicode_Check(value.ptr())) {
        text = str_bytes(value);
    } else if (PyList_Check(value.ptr())) {
        if (!str_list_to_std_string(py::reinterpret_borrow<py::list>(value), text)) {
            throw std::runtime_error("Could not convert python list to string.");
        }
    } else if (!value.is_none()) {
        // None leaves the parameter at its default, the empty text.
        throw std::invalid_argument(std::string("takes ") + (is_path_param(key) ? "a str or an os.PathLike" : "a str") +
                                    " or a list of str, not " + type_name(value));
    }
    // The connection string carries the text up to a NUL and separates its options with '>'.
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("holds a NUL character, which cannot be sent to the server");
    }
    if (text.find('>') != std::string::npos) {
        throw std::invalid_argument("holds '>', which separates the options sent to the server");
    }
    return text;
}

}  // namespace

void param_value_to_metadata(brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
                             py::handle value, const std::type_index& type) {
    if (type == typeid(std::string)) {
        metadata.insert<std::string>(key, text_of(key, value));
        return;
    }
    store_converted<bool, int, long, unsigned long, unsigned int, float, double>(
        metadata, key, value, type);
}

bool str_list_to_std_string(const py::list& list, std::string& text) {
    text.clear();
    for (const py::handle element : list) {
        if (!PyUnicode_Check(element.ptr())) {
            return false;
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += str_bytes(element);
    }
    return true;
}

}  // namespace pyrelay
