/*
 * Going in, dict_to_read finds each recognised key in READ_KEYS and lets that row's store function
 * check the Python value and put it into the apps::Read; a refusal travels back as a non-empty
 * text, a Python error as an exception. Coming out, read_to_dict takes the tags and the priority
 * itself and leaves the rest to metadata_to_dict and datasets_to_dict, which use text_to_str for
 * text and python_value or dataset_to_array for the other types. The caller's UndecodedTexts is
 * handed down the whole outward path and appended to on the way; nothing else is shared between
 * calls but constant tables.
 */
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

// Each store function takes a value of the kind its key accepts into the read and answers why it
// did not: the empty text when it stored the value. Ints may also be NumPy integer scalars and
// floats NumPy floating scalars, taken as their Python values; bool counts as an int.

std::string wrong_kind(const char* key, const char* kind, py::handle value) {
    return std::string("'") + key + "' must be " + kind + ", not " + type_name(value);
}

// T serves only to print the range. The value is shown through Python's str(), so an int beyond 64
// bits still appears with its own digits.
template <typename T>
std::string out_of_range(const char* key, py::handle value) {
    return std::string("'") + key + "' is " + static_cast<std::string>(py::str(value)) + ", outside " +
           range_text<T>();
}

std::string store_read_tag(py::handle value, apps::Read& read, const char* key) {
    if (!is_whole_number(value)) {
        return wrong_kind(key, "an int", value);
    }
    // A tag such as -1 or 4294967296 ends as a refusal text, so dict_to_read returns false;
    // store_int throws for the same mistake.
    const auto tag = whole_number_in_range<uint32_t>(value);
    if (!tag) {
        return out_of_range<uint32_t>(key, value);
    }
    read.set_read_tag(*tag);
    return {};
}

std::string store_raw_data(py::handle value, apps::Read& read, const char* key) {
    const char* const kind = "a one-dimensional numpy array of int16";
    if (!py::isinstance<py::array>(value)) {
        return wrong_kind(key, kind, value);
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    // check_ looks for an equivalent dtype and converts nothing, so an int32 array is refused
    // instead of being cast. A strided array passes, since the default flags ask for no
    // contiguity.
    if (!py::array_t<int16_t>::check_(value) || array.ndim() != 1) {
        return std::string("'") + key + "' must be " + kind + ", not a " + std::to_string(array.ndim()) +
               "-dimensional array of " + static_cast<std::string>(py::str(array.dtype()));
    }
    // Copied, so the caller may reuse its array at once: in one piece when the samples lie side
    // by side, as they mostly do, else sample by sample along the stride.
    const auto count = static_cast<size_t>(array.shape(0));
    // A byte pointer, because NumPy strides count bytes: a view of every second int16 sample has
    // stride 4, a reversed view stride -2.
    const auto* first = static_cast<const char*>(array.data());
    const py::ssize_t stride = array.strides(0);
    std::vector<int16_t> samples;
    // Reading through an int16_t pointer needs an aligned address, which a NumPy view into packed
    // bytes may lack; the memcpy in the other branch has no such need.
    if (stride == static_cast<py::ssize_t>(sizeof(int16_t)) &&
        reinterpret_cast<std::uintptr_t>(first) % alignof(int16_t) == 0) {
        const auto* samples_first = reinterpret_cast<const int16_t*>(first);
        samples.assign(samples_first, samples_first + count);
    } else {
        samples.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // The index is made signed before the product, so a negative stride steps back from
            // the first sample: i = 3 with stride -2 reads at byte offset -6.
            std::memcpy(&samples[i], first + static_cast<py::ssize_t>(i) * stride, sizeof(int16_t));
        }
    }
    DataSetData raw_data;
    raw_data.own(std::move(samples), 0, 0);
    // Replaces an earlier value, so the later entry wins when a dictionary holds this key both as
    // str and as bytes.
    read.get_datasets().insert_or_assign(dataset::raw_data, std::move(raw_data));
    return {};
}

// An empty read_id is refused, while an empty run_id is stored like other text.
template <bool allow_empty>
std::string store_text(py::handle value, apps::Read& read, const char* key) {
    if (!PyUnicode_Check(value.ptr())) {
        return wrong_kind(key, "a str", value);
    }
    std::string text;
    // Only std::invalid_argument becomes a refusal naming the key; other exceptions pass on to the
    // caller of dict_to_read.
    try {
        text = str_bytes(value);
    } catch (const std::invalid_argument& error) {
        return std::string("'") + key + "' " + error.what();
    }
    if (!allow_empty && text.empty()) {
        return std::string("'") + key + "' is empty";
    }
    read.get_metadata().insert(key, text);
    return {};
}

std::string store_float(py::handle value, apps::Read& read, const char* key) {
    if (!is_float_number(value)) {
        return wrong_kind(key, "a float", value);
    }
    const double number = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is a valid value too; only a pending
    // Python error tells the two apart.
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    // Narrowed to single precision, so 0.1 comes back to Python as 0.10000000149011612.
    read.get_metadata().insert(key, static_cast<float>(number));
    return {};
}

// Converted as `Converted`, kept as `Stored`. A value beyond `Converted` is not a refusal but an
// error: pybind11's cast error (RuntimeError) naming the key and the range.
template <typename Converted, typename Stored = Converted>
std::string store_int(py::handle value, apps::Read& read, const char* key) {
    if (!is_whole_number(value)) {
        return wrong_kind(key, "an int", value);
    }
    // The range tested is that of Converted: 3000000000 for mux is beyond int32_t and throws,
    // although uint32_t could hold it.
    const auto number = whole_number_in_range<Converted>(value);
    if (!number) {
        throw py::cast_error(out_of_range<Converted>(key, value));
    }
    read.get_metadata().insert(key, static_cast<Stored>(*number));
    return {};
}

// The name is more than the dictionary key: dict_to_read passes it to store, and the text, float
// and int functions file the value in the metadata under it.
struct ReadKey {
    const char* name;
    bool required;
    std::string (*store)(py::handle value, apps::Read& read, const char* key);
};

// A row's index is also its bit in dict_to_read's found set, and the row order decides which
// missing key is reported: without read_tag and read_id, the refusal names read_tag. Lower the
// array size when removing a row, or the spare one would have a null name.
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

// Indexed by the numeric value of a DatasetMap key, so the order must follow those values.
constexpr std::array<const char*, 6> DATASET_NAMES = {
    "raw_data", "sequence", "qstring", "movement", "base_mod_probs", "align_results",
};

// The first field of the library's alignment table.
constexpr const char* ALIGNMENT_TABLE_FIRST_FIELD = "Genome";

// A failed lookup leaves as std::out_of_range, which pybind11 presents to Python as an IndexError.
template <typename T>
const T& stored_value(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    if (!metadata.extract(key, value) || value == nullptr) {
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
    return *value;
}

// The value under `key` as a Python object of its stored type (bool, int, float or str), when
// that type is one of `Types`.
template <typename... Types>
std::optional<py::object> python_value(const Metadata& metadata, const std::string& key,
                                       const std::type_index& type, UndecodedTexts* undecoded) {
    // Text takes its own path because py::cast would throw on bytes that are not UTF-8.
    if (type == typeid(std::string)) {
        return text_to_str(stored_value<std::string>(metadata, key), key, undecoded);
    }
    // The fold tries the types from left to right and stops at the first match, the comma with
    // true making the assignment count as one. With metadata_to_dict's list, a uint16_t fails four
    // tests, is cast at the fifth, and the rest are not evaluated.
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
        // Among tables, only the name of the first field marks the alignment table; the test for
        // emptiness must come first, as front() needs an element.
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

bool dict_to_read(const py::dict& source, apps::Read& read, std::string& refusal) {
    std::bitset<READ_KEYS.size()> found;
    for (const py::handle item : dict_items(source)) {
        const auto pair = py::reinterpret_borrow<py::tuple>(item);
        const py::object key_object = pair[0];
        const py::object value = pair[1];
        const auto key = as_text(key_object);
        if (!key) {
            throw py::cast_error("Read dict key " + static_cast<std::string>(py::repr(key_object)) +
                                 " is not text (str, bytes or bytearray)");
        }
        // A text key that matches no row is passed over, its value unchecked.
        for (size_t i = 0; i < READ_KEYS.size(); ++i) {
            if (*key == READ_KEYS[i].name) {
                refusal = READ_KEYS[i].store(value, read, READ_KEYS[i].name);
                if (!refusal.empty()) {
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
            refusal = std::string("no '") + READ_KEYS[i].name + "'";
            return false;
        }
    }
    return true;
}

py::str text_to_str(const std::string& text, const std::string& key, UndecodedTexts* undecoded) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), size, nullptr);
    if (decoded == nullptr) {
        // Only a decoding failure earns the second try; another error, such as a MemoryError, is
        // raised as it is.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        // Here each undecodable byte becomes a lone surrogate: 0xFF turns into U+DCFF.
        decoded = PyUnicode_DecodeUTF8(text.data(), size, "surrogateescape");
        if (decoded == nullptr) {
            throw py::error_already_set();
        }
        if (undecoded != nullptr) {
            undecoded->push_back(key);
        }
    }
    // The decoder returned a new reference, which is taken over here; borrowing it would leak the
    // str.
    return py::reinterpret_steal<py::str>(decoded);
}

py::dict read_to_dict(const apps::Read& read, UndecodedTexts* undecoded) {
    py::dict result;
    result["read_tag"] = py::int_(read.get_read_tag());
    result["sub_tag"] = py::int_(read.get_sub_tag());
    result["priority"] = py::cast(read.get_priority());
    // Metadata is converted before the data sets, so its keys come first in `undecoded`.
    result["metadata"] = metadata_to_dict(read.get_metadata(), undecoded);
    result["datasets"] = datasets_to_dict(read.get_datasets(), undecoded);
    return result;
}

py::dict metadata_to_dict(const Metadata& metadata, UndecodedTexts* undecoded) {
    py::dict result;
    for (const auto& key : metadata.get_keys()) {
        // A value whose type is neither std::string nor in this list is left out of the
        // dictionary, so a newly stored type must be added here to reach Python.
        if (auto value = python_value<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                                       int64_t, uint64_t, float, double>(metadata, key.name, key.type,
                                                                         undecoded)) {
            result[py::cast(key.name)] = std::move(*value);
        }
    }
    return result;
}

py::dict config_details_to_dict(const Metadata& config, UndecodedTexts* undecoded) {
    return metadata_to_dict(config, undecoded);
}

py::dict datasets_to_dict(const DatasetMap& datasets, UndecodedTexts* undecoded) {
    py::dict result;
    for (const auto& [key, data_set] : datasets) {
        const auto index = static_cast<size_t>(key);
        // Keys from 6 up have no name and are left out; without this test the lookup would run
        // past the array.
        if (index >= DATASET_NAMES.size()) {
            continue;
        }
        // Text must be taken out here: numpy_type_of has no type for it, so dataset_to_array would
        // return an empty array.
        if (data_set.type == DataSetType::string) {
            result[DATASET_NAMES[index]] = text_to_str(data_set.get_string(), DATASET_NAMES[index], undecoded);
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
    // Zero rows mark a plain vector, and a table stays one-dimensional whatever its rows say. With
    // 12 elements, 3 rows and 4 columns give shape (3, 4), while 0 rows give (12,).
    const bool matrix = data_set.type != DataSetType::table && data_set.rows != 0;
    const auto element_size = static_cast<size_t>(type->itemsize());
    // The copy multiplies NumPy's element size by the count, so a different size in the data set
    // would make it read too far or too little.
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
    // Made without a source pointer, the array gets contiguous row-major memory of its own, which
    // a single memcpy can fill.
    py::array result(*type, shape);
    if (data_set.count != 0) {
        std::memcpy(result.mutable_data(), data_set.data, element_size * data_set.count);
    }
    return result;
}

}  // namespace pyrelay
