#pragma once
// The value types of an engine client's connection life: its status, the code of the error that
// ended a connection, and that code with its text. Plain values with their text forms; safe to
// copy between threads.

#include <cstdint>
#include <ostream>
#include <string>

namespace seq_relay {

enum class ClientStatus : uint32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

enum class ConnectionError : uint32_t {
    no_error = 0,
    bad_request = 1,
    bad_reply = 2,
    timed_out = 3,
    invalid_response = 4,
    basecall_config_unavailable = 5,
    barcode_kit_unavailable = 6,
    align_index_unavailable = 7,
    bed_file_unavailable = 8,
    invalid_aligner_options = 9,
    file_load_timeout = 10,
    failed = 11,
};

struct ErrorState {
    ConnectionError error = ConnectionError::no_error;
    std::string message;

    bool operator==(const ErrorState&) const = default;
};

/// The enumerator's name; std::runtime_error "unrecognised ClientStatus value" for any other value.
std::string to_string(ClientStatus status);
/// The enumerator's name; std::runtime_error "unrecognised ConnectionError value" for any other value.
std::string to_string(ConnectionError error);
/// "[" + name of the code + "] " + message.
std::string to_string(const ErrorState& error_state);

std::ostream& operator<<(std::ostream& stream, ClientStatus status);
std::ostream& operator<<(std::ostream& stream, ConnectionError error);
std::ostream& operator<<(std::ostream& stream, const ErrorState& error_state);

/// "State transition '<from>' to '<to>'".
std::string transition_description(ClientStatus from, ClientStatus to);

}  // namespace seq_relay
