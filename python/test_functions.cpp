/*
 * Runs conversions between library objects and Python ones, mostly on fixed values, and offers two
 * waits that keep the interpreter lock while they poll a thread count. The dictionary tests build
 * their inputs anew on each call and share no state; two of them fill their data sets through one
 * helper, so both give the same samples and sequence. register_test_functions binds the functions
 * to the module without releasing the lock around a call.
 */
#include "python/test_functions.h"

#include "python/param_conversions.h"
#include "python/read_conversions.h"
#include "python/released_lock.h"

#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace pyrelay {

namespace {

using brim::data_wrappers::v2::Metadata;

// Ten below 2^32: it fits 32 unsigned bits but not a signed 32-bit integer, so narrowing to the
// latter would change it.
constexpr uint64_t TEST_READ_TAG = 4294967286u;

// The samples run from 0 to 999, so a sample's value is also its index and a shift or a gap shows;
// the sequence has ten letters.
void add_test_datasets(DatasetMap& datasets) {
    std::vector<int16_t> samples(1000);
    std::iota(samples.begin(), samples.end(), int16_t{0});
    datasets[dataset::raw_data].own(std::move(samples), 0, 0);
    datasets[dataset::sequence].own(std::string("ACGTCGTGTT"));
}

py::dict test_metadata_to_dict() {
    Metadata metadata;
    metadata.insert("read_id", std::string("Test read-id"));
    metadata.insert<int32_t>("channel", 4);
    metadata.insert<float>("daq_scaling", 2.7f);
    // The value needs 34 bits, so a conversion through a 32-bit integer would change it.
    metadata.insert<uint64_t>("duration", 12000450138u);
    return metadata_to_dict(metadata);
}

py::dict test_config_details_to_dict() {
    Metadata config;
    // Wrapped in std::string so that text is stored, not a pointer to characters.
    config.insert("config_name", std::string("test_config_filename.cfg"));
    config.insert("model_type", std::string("test_model_type"));
    config.insert("model_version_id", std::string("test_model_version_id"));
    config.insert<uint64_t>("model_stride", 1);
    config.insert<bool>("duplex", false);
    return config_details_to_dict(config);
}

py::dict test_datasets_to_dict() {
    DatasetMap datasets;
    add_test_datasets(datasets);
    return datasets_to_dict(datasets);
}

// Goes both ways, from dictionary to read and back. An empty dictionary means that dict_to_read
// refused the source; the reason in `refusal` is not passed on.
py::dict test_dict_to_readholder() {
    py::array_t<int16_t> raw_data(100);
    auto samples = raw_data.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < samples.shape(0); ++i) {
        samples(i) = static_cast<int16_t>(i);
    }
    py::dict source;
    source["read_tag"] = py::int_(TEST_READ_TAG);
    source["read_id"] = py::str("test_read");
    // 1.5, 2.5 and 5.5 are exact in binary, so they come back equal even after being held as
    // float.
    source["daq_offset"] = py::float_(1.5);
    source["daq_scaling"] = py::float_(2.5);
    source["sampling_rate"] = py::float_(5.5);
    source["start_time"] = py::int_(6);
    source["raw_data"] = raw_data;

    apps::Read read;
    std::string refusal;
    if (!dict_to_read(source, read, refusal)) {
        return py::dict();
    }
    return read_to_dict(read);
}

py::dict test_readholder_to_dict() {
    apps::Read read;
    read.set_read_tag(TEST_READ_TAG);
    read.set_priority(apps::Read::MEDIUM_PRIORITY);
    Metadata& metadata = read.get_metadata();
    metadata.insert("read_id", std::string("Test read-id"));
    metadata.insert<int32_t>("channel", 4);
    metadata.insert<float>("daq_offset", 1.8f);
    metadata.insert<float>("daq_scaling", 2.7f);
    metadata.insert<uint64_t>("duration", 12000450138u);
    add_test_datasets(read.get_datasets());
    return read_to_dict(read);
}

py::tuple test_str_list_concat(const py::list& list) {
    std::string text;
    // The text is returned beside the flag even when the join fails.
    const bool joined = str_list_to_std_string(list, text);
    return py::make_tuple(joined, text);
}

// The lock stays held throughout: no other thread gets it meanwhile, nor does Python look at its
// signals.
template <typename Done>
void hold_lock_until(Done done, double wait_s, const char* what) {
    using Clock = std::chrono::steady_clock;
    // Fractions of a second count: 0.25 becomes 250 ms in the clock's own ticks.
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
    const auto deadline = Clock::now() + wait;
    while (!done()) {
        // Tested after done(), so a wait of zero still asks once before the exception, which
        // Python sees as RuntimeError.
        if (Clock::now() >= deadline) {
            throw std::runtime_error(std::string("waited in vain until ") + what);
        }
        // The pause keeps the polling from using up a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void test_hold_lock_until_calls_end(double wait_s) {
    hold_lock_until([] { return threads_in_released_scopes() == 0; }, wait_s, "no call waits");
}

// Any count but zero ends the wait, so one thread on its way is enough.
void test_hold_lock_until_taking_back(double wait_s) {
    hold_lock_until([] { return threads_taking_lock_back() != 0; }, wait_s, "a thread takes the lock back");
}

}  // namespace

void register_test_functions(py::module_& module) {
    module.def("test_metadata_to_dict", &test_metadata_to_dict,
               "Helper function for use in testing conversion of Metadata objects to a Python "
               "dicts");
    module.def("test_datasets_to_dict", &test_datasets_to_dict,
               "Helper function for use in testing conversion of DatasetMap objects to Python "
               "dicts.");
    module.def("test_dict_to_readholder", &test_dict_to_readholder,
               "Helper function for use in testing conversion of python dict to ReadHolder "
               "object.");
    module.def("test_readholder_to_dict", &test_readholder_to_dict,
               "Helper function for use in testing conversion of a ReadHolder object to a python "
               "dict.");
    module.def("test_str_list_concat", &test_str_list_concat,
               "Helper function for use in testing the str_list_to_std_string() function.");
    module.def("test_config_details_to_dict", &test_config_details_to_dict,
               "Helper function for use in testing the config_details_to_dict() function.");
    // wait_s has no default, so the Python caller must give it, by name or by position.
    module.def("test_hold_lock_until_calls_end", &test_hold_lock_until_calls_end, py::arg("wait_s"),
               "Helper function for testing the interpreter's exit: holds the interpreter lock until "
               "no thread waits in a call without it; RuntimeError after wait_s seconds.");
    module.def("test_hold_lock_until_taking_back", &test_hold_lock_until_taking_back, py::arg("wait_s"),
               "Helper function for testing the interpreter's exit: holds the interpreter lock until "
               "a thread is on its way to take it back; RuntimeError after wait_s seconds.");
}

}  // namespace pyrelay
