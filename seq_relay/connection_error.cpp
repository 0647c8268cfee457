/*
 * Turns status and error codes into text by using their numeric value as an index into a table of
 * names. The stream operators and the transition text all go through the to_string functions, so a
 * value outside the tables makes them throw as well.
 */
#include "seq_relay/connection_error.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace seq_relay {

namespace {

// The order must follow the enumerator values: connecting is 5 and finds the sixth name. A new
// enumerator needs its name and a larger array size here.
constexpr std::array<std::string_view, 8> STATUS_NAMES = {
        "disconnected",     "preparing_connection", "loading_config", "loading_alignment_index",
        "loading_bed_file", "connecting",           "connected",      "error",
};

constexpr std::array<std::string_view, 12> ERROR_NAMES = {
        "no_error",
        "bad_request",
        "bad_reply",
        "timed_out",
        "invalid_response",
        "basecall_config_unavailable",
        "barcode_kit_unavailable",
        "align_index_unavailable",
        "bed_file_unavailable",
        "invalid_aligner_options",
        "file_load_timeout",
        "failed",
};

}  // namespace

std::string to_string(ClientStatus status) {
    const auto index = static_cast<size_t>(status);
    // The check comes before the table access; a status of 8 is the first to be refused.
    if (index >= STATUS_NAMES.size()) {
        throw std::runtime_error("unrecognised ClientStatus value");
    }
    return std::string(STATUS_NAMES[index]);
}

std::string to_string(ConnectionError error) {
    const auto index = static_cast<size_t>(error);
    if (index >= ERROR_NAMES.size()) {
        throw std::runtime_error("unrecognised ConnectionError value");
    }
    return std::string(ERROR_NAMES[index]);
}

std::string to_string(const ErrorState& error_state) {
    // Appended piece by piece: GCC 12's -Wrestrict misfires on the chained operator+ form.
    std::string text = "[";
    // A timed_out error with the message "no reply" becomes "[timed_out] no reply".
    text.append(to_string(error_state.error)).append("] ").append(error_state.message);
    return text;
}

std::ostream& operator<<(std::ostream& stream, ClientStatus status) { return stream << to_string(status); }

std::ostream& operator<<(std::ostream& stream, ConnectionError error) { return stream << to_string(error); }

std::ostream& operator<<(std::ostream& stream, const ErrorState& error_state) {
    return stream << to_string(error_state);
}

std::string transition_description(ClientStatus from, ClientStatus to) {
    return "State transition '" + to_string(from) + "' to '" + to_string(to) + "'";
}

}  // namespace seq_relay
