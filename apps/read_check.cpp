/*
 * Decides whether a read can be passed on and, if not, explains why in one text. check_read goes
 * through the raw data, the read id, the required keys and, for duplex, the pairing keys, and
 * collects a text for each failed check instead of stopping at the first. The read id's content is
 * judged by sam_read_name_problem, which stops at its first finding and returns an empty text for
 * none.
 */
#include "apps/read_check.h"

#include "data_wrappers/metadata_lookup.h"

#include <array>
#include <cstdio>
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

std::string sam_read_name_problem(std::string_view read_id) {
    if (read_id.empty()) {
        return "it is empty";
    }
    if (read_id.size() > MAX_SAM_READ_NAME_LENGTH) {
        return "it is " + std::to_string(read_id.size()) + " characters long, more than " +
               std::to_string(MAX_SAM_READ_NAME_LENGTH);
    }
    for (size_t index = 0; index < read_id.size(); ++index) {
        // Where char is signed, a byte such as 0xc3 would be negative and count as below 0x20, so
        // names with UTF-8 letters would be refused without this cast.
        const auto byte = static_cast<unsigned char>(read_id[index]);
        if (byte < 0x20 || byte == 0x7f) {
            // Two hex digits hold any byte, so the text takes four characters and its terminator:
            // a tab gives 0x09.
            char code[8];
            std::snprintf(code, sizeof(code), "0x%02x", byte);
            // The position counts bytes from 0: a tab after "ab" is reported at position 2.
            return std::string("it holds the control character ") + code + " at position " + std::to_string(index);
        }
    }
    // front needs a non-empty text, which the first test has ensured.
    if (read_id.front() == '@') {
        return "it begins with '@', which makes its SAM line read as a header line";
    }
    return {};
}

bool check_read(const interfaces::ReadHolder& read, bool duplex, std::string& message) {
    std::string failures;
    if (!read.datasets.contains(dataset::raw_data)) {
        failures += " raw_data dataset not found.";
    }
    const auto* read_id = brim::data_wrappers::v2::find_value<std::string>(read.metadata, "read_id");
    // Presence is tested first, so a missing id is reported as not found, and a null pointer in
    // the next branch means a value of another type. The pointer is followed only after both
    // tests.
    if (!read.metadata.exists("read_id")) {
        failures += " read_id metadata field not found.";
    } else if (read_id == nullptr) {
        // The read id becomes the strand id, which the server takes as text.
        failures += " read_id metadata field is not text.";
    } else if (const std::string problem = sam_read_name_problem(*read_id); !problem.empty()) {
        // It also names the read's SAM line.
        failures += " read_id metadata field cannot be a SAM read name: " + problem + ".";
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
    // Each text begins with a space and so joins on directly: a read lacking only its start time
    // gives "Missing data in ReadHolder object: start_time metadata field not found."
    message = "Missing data in ReadHolder object:" + failures;
    return false;
}

}  // namespace apps
