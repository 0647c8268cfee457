#include "apps/read_check.h"

#include "data_wrappers/metadata_lookup.h"

#include <array>
#include <utility>

namespace apps {

namespace {

// Keys every read needs, with the text of their absence.
constexpr std::array<std::pair<const char*, const char*>, 4> REQUIRED_KEYS = {{
        {"daq_offset", " daq_offset field not found."},
        {"daq_scaling", " daq_scaling metadata field not found."},
        {"sampling_rate", " sampling_rate metadata field not found."},
        {"start_time", " start_time metadata field not found."},
}};

// Keys a duplex configuration pairs reads by.
constexpr std::array<std::pair<const char*, const char*>, 3> DUPLEX_KEYS = {{
        {"channel", " channel metadata field not found."},
        {"mux", " mux metadata field not found."},
        {"run_id", " run_id metadata field not found."},
}};

}  // namespace

bool check_read(const interfaces::ReadHolder& read, bool duplex, std::string& message) {
    std::string failures;
    if (!read.datasets.contains(dataset::raw_data)) {
        failures += " raw_data dataset not found.";
    }
    if (!read.metadata.exists("read_id")) {
        failures += " read_id metadata field not found.";
    } else if (brim::data_wrappers::v2::find_value<std::string>(read.metadata, "read_id") == nullptr) {
        // The read id becomes the strand id, which the server takes as text.
        failures += " read_id metadata field is not text.";
    }
    for (const auto& [key, text] : REQUIRED_KEYS) {
        if (!read.metadata.exists(key)) {
            failures += text;
        }
    }
    if (duplex) {
        for (const auto& [key, text] : DUPLEX_KEYS) {
            if (!read.metadata.exists(key)) {
                failures += text;
            }
        }
    }
    if (failures.empty()) {
        return true;
    }
    message = "Missing data in ReadHolder object:" + failures;
    return false;
}

}  // namespace apps
