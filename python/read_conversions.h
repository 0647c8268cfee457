#pragma once
// Conversions between Python objects and reads: a read dictionary with NumPy raw data into an
// apps::Read, and reads, metadata and data sets back into dictionaries, str and NumPy arrays.
// Every function runs with the interpreter lock held; results own copies of the data, so they
// outlive the read they came from. Text reaches Python decoded as UTF-8; text that does not decode
// arrives decoded with surrogateescape (so .encode("utf-8", "surrogateescape") gives the bytes
// back), and its key is added to the caller's UndecodedTexts, when one is given, for a warning.

#include "apps/read.h"
#include "data_wrappers/data_set_data.h"
#include "data_wrappers/metadata.h"
#include "interfaces/dataset_map.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace pyrelay {

// The keys whose text was not UTF-8, in the order met.
using UndecodedTexts = std::vector<std::string>;

// Fills an empty read from a read dictionary. False when a required key is missing or any
// recognised key holds a value of the wrong kind or range; `refusal` then says which key and why
// ("'read_tag' must be an int, not str"), and values stored before stay in the read. NumPy
// scalars count as the Python values they stand for. A key that is not text, or an int beyond
// what its key converts to, raises pybind11's cast error (RuntimeError) naming the key and the
// range.
[[nodiscard]] bool dict_to_read(const pybind11::dict& source, apps::Read& read, std::string& refusal);

// {"read_tag", "sub_tag", "priority", "metadata", "datasets"}.
[[nodiscard]] pybind11::dict read_to_dict(const apps::Read& read, UndecodedTexts* undecoded = nullptr);

// Keys in ascending order, each with its value as bool, int, float or str.
[[nodiscard]] pybind11::dict metadata_to_dict(const brim::data_wrappers::v2::Metadata& metadata,
                                              UndecodedTexts* undecoded = nullptr);

// The configuration a client reports, converted like any metadata.
[[nodiscard]] pybind11::dict config_details_to_dict(const brim::data_wrappers::v2::Metadata& config,
                                                    UndecodedTexts* undecoded = nullptr);

// Data sets by name: text data sets as str, the others as arrays.
[[nodiscard]] pybind11::dict datasets_to_dict(const DatasetMap& datasets, UndecodedTexts* undecoded = nullptr);

// `text` as a str, decoded as UTF-8 or else with surrogateescape, `key` then added to `undecoded`.
[[nodiscard]] pybind11::str text_to_str(const std::string& text, const std::string& key,
                                        UndecodedTexts* undecoded);

// A new array holding a copy of the data set; an empty float64 array for a data set without a
// NumPy type. std::runtime_error when the element sizes disagree.
[[nodiscard]] pybind11::array dataset_to_array(
    const brim::data_wrappers::v2::DataSetData& data_set);

}  // namespace pyrelay
