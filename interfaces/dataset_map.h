#pragma once
// The keys of a read's data sets and the map that holds them. Kept apart from ReadHolder so that
// the exported read class and pyrelay can name a read's data sets without the rest of the read
// records. Plain types; a map is used by one thread at a time.

#include "data_wrappers/data_set_data.h"

#include <map>

// Keys of a read's data sets; the numbers and names are shared with pyrelay.
enum class dataset : int {
    raw_data = 0,        // raw signal, int16 samples
    sequence = 1,        // called bases, a string
    qstring = 2,         // quality characters, as long as the sequence
    movement = 3,        // move table, uint8, one entry per event
    base_mod_probs = 4,  // modified-base probabilities, uint8 matrix, one row per base
    align_results = 5,   // alignment table
};

using DatasetMap = std::map<dataset, brim::data_wrappers::v2::DataSetData>;
