/*
 * Turns the result and status codes into their names, as strings or straight into a stream. The
 * two result enums use their value as an index into a table of names, while the connection status
 * is checked against its first and last enumerator and then named by the engine. The stream
 * operators go through to_string, so an unknown value throws before anything of it is written.
 */
#include "apps/result_codes.h"

#include "seq_relay/connection_error.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace apps {

namespace {

// Indexed by the enumerator's value, so the order must follow Result: bad_request is 12 and its
// name stands at index 12.
constexpr std::array<std::string_view, 15> RESULT_NAMES = {
        "success",
        "no_connection",
        "already_connected",
        "not_ready",
        "timed_out",
        "invalid_response",
        "basecall_config_unavailable",
        "barcode_kit_unavailable",
        "align_index_unavailable",
        "bed_file_unavailable",
        "file_load_timeout",
        "failed",
        "bad_request",
        "bad_reply",
        "invalid_aligner_options",
};

constexpr std::array<std::string_view, 4> PASS_READ_RESULT_NAMES = {
        "success",
        "not_accepting_reads",
        "queue_full",
        "bad_read",
};

// Negative values turn into huge indices and fail the bound check with the rest.
template <typename Code, size_t N>
std::string name_of(Code code, const std::array<std::string_view, N>& names, const char* error) {
    // With the four PassReadResult names, 3 is the last index taken and 4 throws.
    const auto index = static_cast<size_t>(static_cast<std::underlying_type_t<Code>>(code));
    if (index >= names.size()) {
        throw std::runtime_error(error);
    }
    return std::string(names[index]);
}

}  // namespace

std::string to_string(Result result) {
    return name_of(result, RESULT_NAMES, "unrecognised Result value");
}

std::string to_string(ConnectionStatus status) {
    // The cast below holds only for values both enums have, so the range is checked before it.
    if (status < ConnectionStatus::disconnected || status > ConnectionStatus::error) {
        throw std::runtime_error("unrecognised connection status");
    }
    // The exported status mirrors the engine's, number for number and name for name.
    return seq_relay::to_string(static_cast<seq_relay::ClientStatus>(status));
}

std::string to_string(PassReadResult result) {
    return name_of(result, PASS_READ_RESULT_NAMES, "unrecognised PassReadResult");
}

std::ostream& operator<<(std::ostream& stream, Result result) {
    return stream << to_string(result);
}

std::ostream& operator<<(std::ostream& stream, ConnectionStatus status) {
    return stream << to_string(status);
}

std::ostream& operator<<(std::ostream& stream, PassReadResult result) {
    return stream << to_string(result);
}

}  // namespace apps
