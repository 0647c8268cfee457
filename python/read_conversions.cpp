#include "python/read_conversions.h"

#include "python/align_results.h"
#include "python/checked_cast.h"

#include <array>
#include <bitset>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

namespace py = pybind11;

namespace pyrelay {

namespace {

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::Metadata;

constexpr uint64_t MAX_READ_TAG = 4294967295u;

// The kinds a read dictionary accepts; subclasses count, so bool is an int and NumPy's 64-bit
// float scalar is a float.
bool is_int(py::handle value) { return PyLong_Check(value.ptr()); }
bool is_float(py::handle value) { return PyFloat_Check(value.ptr()); }
bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

// Each store function takes a value of the kind its key accepts into the read and answers false
// for any other kind.

bool store_read_tag(py::handle value, apps::Read& read, const char* /*key*/) {
    if (!is_int(value)) {
        return false;
    }
    // Negative tags turn into huge unsigned ones and fail the range check.
    const auto tag = static_cast<uint64_t>(checked_cast<int64_t>(value));
    if (tag > MAX_READ_TAG) {
        return false;
    }
    read.set_read_tag(tag);
    return true;
}

bool store_raw_data(py::handle value, apps::Read& read, const char* /*key*/) {
    if (!py::array_t<int16_t>::check_(value)) {
        return false;
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (array.ndim() != 1) {
        return false;
    }
    // Copied sample by sample along the stride, so the caller may reuse its array at once.
    std::vector<int16_t> samples(static_cast<size_t>(array.shape(0)));
    const auto* first = static_cast<const char*>(array.data());
    const py::ssize_t stride = array.strides(0);
    for (size_t i = 0; i < samples.size(); ++i) {
        std::memcpy(&samples[i], first + static_cast<py::ssize_t>(i) * stride, sizeof(int16_t));
    }
    DataSetData raw_data;
    raw_data.own(std::move(samples), 0, 0);
    read.get_datasets().insert_or_assign(dataset::raw_data, std::move(raw_data));
    return true;
}

template <bool allow_empty>
bool store_text(py::handle value, apps::Read& read, const char* key) {
    if (!is_str(value)) {
        return false;
    }
    auto text = checked_cast<std::string>(value);
    if (!allow_empty && text.empty()) {
        return false;
    }
    read.get_metadata().insert(key, text);
    return true;
}

bool store_float(py::handle value, apps::Read& read, const char* key) {
    if (!is_float(value)) {
        return false;
    }
    read.get_metadata().insert(key, static_cast<float>(PyFloat_AsDouble(value.ptr())));
    return true;
}

// Converted as `Converted` (pybind11's cast error when it does not fit), kept as `Stored`.
template <typename Converted, typename Stored = Converted>
bool store_int(py::handle value, apps::Read& read, const char* key) {
    if (!is_int(value)) {
        return false;
    }
    read.get_metadata().insert(key, static_cast<Stored>(checked_cast<Converted>(value)));
    return true;
}

struct ReadKey {
    const char* name;
    bool required;
    bool (*store)(py::handle value, apps::Read& read, const char* key);
};

const std::array<ReadKey, 11> READ_KEYS = {{
    {"read_tag", true, &store_read_tag},
    {"raw_data", true, &store_raw_data},
    {"read_id", true, &store_text<false>},
    {"daq_offset", true, &store_float},
    {"daq_scaling", true, &store_float},
    {"sampling_rate", true, &store_float},
    {"start_time", true, &store_int<uint64_t>},
    {"channel", false, &store_int<int32_t>},
    // A signed value kept as its unsigned bit pattern: -1 is 4294967295.
    {"mux", false, &store_int<int32_t, uint32_t>},
    {"duration", false, &store_int<uint64_t>},
    {"run_id", false, &store_text<true>},
}};

constexpr std::array<const char*, 6> DATASET_NAMES = {
    "raw_data", "sequence", "qstring", "movement", "base_mod_probs", "align_results",
};

// The first field of the library's alignment table.
constexpr const char* ALIGNMENT_TABLE_FIRST_FIELD = "Genome";

template <typename T>
const T& stored_value(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    if (!metadata.extract(key, value) || value == nullptr) {
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
    return *value;
}

// The value under `key` as a Python object of its stored type (bool, int, float or str decoded
// from UTF-8), when that type is one of `Types`.
template <typename... Types>
std::optional<py::object> python_value(const Metadata& metadata, const std::string& key,
                                       const std::type_index& type) {
    std::optional<py::object> value;
    (void)((type == typeid(Types) &&
            (value = py::cast(stored_value<Types>(metadata, key)), true)) ||
           ...);
    return value;
}

std::optional<py::dtype> numpy_type_of(const DataSetData& data_set) {
    switch (data_set.type) {
    case DataSetType::int8:
        return py::dtype::of<int8_t>();
    case DataSetType::int16:
        return py::dtype::of<int16_t>();
    case DataSetType::int32:
        return py::dtype::of<int32_t>();
    case DataSetType::int64:
        return py::dtype::of<int64_t>();
    case DataSetType::uint8:
        return py::dtype::of<uint8_t>();
    case DataSetType::uint16:
        return py::dtype::of<uint16_t>();
    case DataSetType::uint32:
        return py::dtype::of<uint32_t>();
    case DataSetType::uint64:
        return py::dtype::of<uint64_t>();
    case DataSetType::float32:
        return py::dtype::of<float>();
    case DataSetType::float64:
        return py::dtype::of<double>();
    case DataSetType::table:
        if (!data_set.fields.empty() &&
            data_set.fields.front().name == ALIGNMENT_TABLE_FIRST_FIELD) {
            return py::dtype::of<apps::AlignResults>();
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

}  // namespace

bool dict_to_read(const py::dict& source, apps::Read& read) {
    std::bitset<READ_KEYS.size()> found;
    for (const auto& [key_object, value] : source) {
        const auto key = checked_cast<std::string>(key_object);
        for (size_t i = 0; i < READ_KEYS.size(); ++i) {
            if (key == READ_KEYS[i].name) {
                if (!READ_KEYS[i].store(value, read, READ_KEYS[i].name)) {
                    return false;
                }
                found.set(i);
                break;
            }
        }
    }
    // Counted per key, not per entry: "read_id" given as str and as bytes is still one key.
    for (size_t i = 0; i < READ_KEYS.size(); ++i) {
        if (READ_KEYS[i].required && !found.test(i)) {
            return false;
        }
    }
    return true;
}

py::dict read_to_dict(const apps::Read& read) {
    py::dict result;
    result["read_tag"] = py::int_(read.get_read_tag());
    result["sub_tag"] = py::int_(read.get_sub_tag());
    result["priority"] = py::cast(read.get_priority());
    result["metadata"] = metadata_to_dict(read.get_metadata());
    result["datasets"] = datasets_to_dict(read.get_datasets());
    return result;
}

py::dict metadata_to_dict(const Metadata& metadata) {
    py::dict result;
    for (const auto& key : metadata.get_keys()) {
        if (auto value = python_value<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                                       int64_t, uint64_t, float, double, std::string>(
                metadata, key.name, key.type)) {
            result[py::cast(key.name)] = std::move(*value);
        }
    }
    return result;
}

py::dict config_details_to_dict(const Metadata& config) { return metadata_to_dict(config); }

py::dict datasets_to_dict(const DatasetMap& datasets) {
    py::dict result;
    for (const auto& [key, data_set] : datasets) {
        const auto index = static_cast<size_t>(key);
        if (index >= DATASET_NAMES.size()) {
            continue;
        }
        if (data_set.type == DataSetType::string) {
            result[DATASET_NAMES[index]] = py::cast(data_set.get_string());
        } else {
            result[DATASET_NAMES[index]] = dataset_to_array(data_set);
        }
    }
    return result;
}

py::array dataset_to_array(const DataSetData& data_set) {
    const std::optional<py::dtype> type = numpy_type_of(data_set);
    if (!type) {
        return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{0});
    }
    const bool matrix = data_set.type != DataSetType::table && data_set.rows != 0;
    const auto element_size = static_cast<size_t>(type->itemsize());
    if (element_size != data_set.element_size) {
        throw std::runtime_error("Python data type size (" + std::to_string(element_size) +
                                 ") for DataType " +
                                 std::to_string(static_cast<int>(data_set.type)) +
                                 " does not match input data size (" +
                                 std::to_string(data_set.element_size) + ")");
    }
    // The copy below is sized by the count, so a shape that disagrees with it would run past
    // the new array or leave part of it unwritten.
    if (matrix && data_set.rows * data_set.cols != data_set.count) {
        throw std::runtime_error("Data set shape (" + std::to_string(data_set.rows) + ", " +
                                 std::to_string(data_set.cols) + ") does not match its " +
                                 std::to_string(data_set.count) + " elements");
    }
    const std::vector<py::ssize_t> shape =
        matrix ? std::vector<py::ssize_t>{static_cast<py::ssize_t>(data_set.rows),
                                          static_cast<py::ssize_t>(data_set.cols)}
               : std::vector<py::ssize_t>{static_cast<py::ssize_t>(data_set.count)};
    py::array result(*type, shape);
    if (data_set.count != 0) {
        std::memcpy(result.mutable_data(), data_set.data, element_size * data_set.count);
    }
    return result;
}

}  // namespace pyrelay
