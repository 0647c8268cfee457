#include "python/param_conversions.h"

#include "python/checked_cast.h"

#include <stdexcept>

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

// Stores the value converted to the one of `Types` that `type` names.
template <typename... Types>
void store_converted(brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
                     py::handle value, const std::type_index& type) {
    (void)((type == typeid(Types) &&
            (metadata.insert<Types>(key, checked_cast<Types>(value)), true)) ||
           ...);
}

std::string text_of(py::handle value) {
    std::string text;
    if (PyUnicode_Check(value.ptr())) {
        text = checked_cast<std::string>(value);
    } else if (PyList_Check(value.ptr())) {
        if (!str_list_to_std_string(py::reinterpret_borrow<py::list>(value), text)) {
            throw std::runtime_error("Could not convert python list to string.");
        }
    }
    return text;
}

}  // namespace

void param_value_to_metadata(brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
                             py::handle value, const std::type_index& type) {
    if (type == typeid(std::string)) {
        metadata.insert<std::string>(key, text_of(value));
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
        text += checked_cast<std::string>(element);
    }
    return true;
}

}  // namespace pyrelay
