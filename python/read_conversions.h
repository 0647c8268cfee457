#pragma once
// Conversions between Python objects and reads: a read dictionary with NumPy raw data into an
// apps::Read, and reads, metadata and data sets back into dictionaries, str and NumPy arrays.
// Every function runs with the interpreter lock held; results own copies of the data, so they
// outlive the read they came from. Text reaches Python decoded as UTF-8, strictly: the decoder's
// UnicodeDecodeError passes through.

#include "apps/read.h"
#include "data_wrappers/data_set_data.h"
#include "data_wrappers/metadata.h"
#include "interfaces/dataset_map.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace pyrelay {

// Fills an empty read from a read dictionary. False when a required key is missing or any
// recognised key holds a value of the wrong kind; values stored before that stay in the read.
// A key that is not text, or an int that does not fit its conversion, raises pybind11's cast
// error.
[[nodiscard]] bool dict_to_read(const pybind11::dict& source, apps::Read& read);

// {"read_tag", "sub_tag", "priority", "metadata", "datasets"}.
[[nodiscard]] pybind11::dict read_to_dict(const apps::Read& read);

// Keys in ascending order, each with its value as bool, int, float or str.
[[nodiscard]] pybind11::dict metadata_to_dict(const brim::data_wrappers::v2::Metadata& metadata);

// The configuration a client reports, converted like any metadata.
[[nodiscard]] pybind11::dict config_details_to_dict(
    const brim::data_wrappers::v2::Metadata& config);

// Data sets by name: text data sets as str, the others as arrays.
[[nodiscard]] pybind11::dict datasets_to_dict(const DatasetMap& datasets);

// A new array holding a copy of the data set; an empty float64 array for a data set without a
// NumPy type. std::runtime_error when the element sizes disagree.
[[nodiscard]] pybind11::array dataset_to_array(
    const brim::data_wrappers::v2::DataSetData& data_set);

}  // namespace pyrelay
