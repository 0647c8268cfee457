#pragma once
// The codes the exported interface answers with: results of client operations and server
// queries, the connection status and the result of passing reads, each with its text. Plain
// values; the functions keep no state and may be called from any thread.

#include "apps/export.h"

#include <ostream>
#include <string>

namespace apps {

enum class Result : int {
    success = 0,
    no_connection = 1,
    already_connected = 2,
    not_ready = 3,
    timed_out = 4,
    invalid_response = 5,
    basecall_config_unavailable = 6,
    barcode_kit_unavailable = 7,
    align_index_unavailable = 8,
    bed_file_unavailable = 9,
    file_load_timeout = 10,
    failed = 11,
    bad_request = 12,
    bad_reply = 13,
    invalid_aligner_options = 14,
};

// Numbered like the engine's own status.
enum class ConnectionStatus : int {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

enum class PassReadResult : int {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
    bad_read = 3,
};

/// The enumerator's name; std::runtime_error "unrecognised Result value" for any other value.
SEQ_RELAY_EXPORT std::string to_string(Result result);
/// The enumerator's name; std::runtime_error "unrecognised connection status" for any other value.
SEQ_RELAY_EXPORT std::string to_string(ConnectionStatus status);
/// The enumerator's name; std::runtime_error "unrecognised PassReadResult" for any other value.
SEQ_RELAY_EXPORT std::string to_string(PassReadResult result);

/// Write to_string of the value; throw where it throws.
SEQ_RELAY_EXPORT std::ostream& operator<<(std::ostream& stream, Result result);
SEQ_RELAY_EXPORT std::ostream& operator<<(std::ostream& stream, ConnectionStatus status);
SEQ_RELAY_EXPORT std::ostream& operator<<(std::ostream& stream, PassReadResult result);

}  // namespace apps
