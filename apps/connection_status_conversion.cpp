/*
 * Translates the engine's status, error and queueing codes into the exported ones, and throws for
 * numbers it doesn't know. The status is carried over by number, while errors and queueing results
 * are matched name by name. connect_result builds on the first two: the status decides whether the
 * error is looked at.
 */
#include "apps/connection_status_conversion.h"

#include <stdexcept>

namespace apps {

ConnectionStatus to_connection_status(seq_relay::ClientStatus status) {
    if (status > seq_relay::ClientStatus::error) {
        throw std::runtime_error("unrecognised seq_relay::ClientStatus value");
    }
    // The cast keeps the number, so both enumerations must give each state the same value. A state
    // added behind error in the engine's one throws above until the bound is moved.
    return static_cast<ConnectionStatus>(status);
}

Result to_result(seq_relay::ConnectionError error) {
    using seq_relay::ConnectionError;
    switch (error) {
    case ConnectionError::no_error:
        return Result::success;
    case ConnectionError::bad_request:
        return Result::bad_request;
    case ConnectionError::bad_reply:
        return Result::bad_reply;
    case ConnectionError::timed_out:
        return Result::timed_out;
    case ConnectionError::invalid_response:
        return Result::invalid_response;
    case ConnectionError::basecall_config_unavailable:
        return Result::basecall_config_unavailable;
    case ConnectionError::barcode_kit_unavailable:
        return Result::barcode_kit_unavailable;
    case ConnectionError::align_index_unavailable:
        return Result::align_index_unavailable;
    case ConnectionError::bed_file_unavailable:
        return Result::bed_file_unavailable;
    case ConnectionError::invalid_aligner_options:
        return Result::invalid_aligner_options;
    case ConnectionError::file_load_timeout:
        return Result::file_load_timeout;
    case ConnectionError::failed:
        return Result::failed;
    }
    // Reached only by a number without a case, since each case returns. With no default, a
    // compiler that checks enum switches can point out a missing case.
    throw std::runtime_error("unrecognised ConnectionError value");
}

Result connect_result(seq_relay::ClientStatus status, seq_relay::ConnectionError error) {
    switch (to_connection_status(status)) {
    case ConnectionStatus::disconnected:
        return Result::failed;
    case ConnectionStatus::error: {
        // The client is not usable in the error status, whatever code it holds.
        const Result result = to_result(error);
        // For example, timed_out stays timed_out, but no_error becomes failed, so a client in the
        // error status is not reported as connected.
        return result == Result::success ? Result::failed : result;
    }
    // The error is not converted here, so a code held beside a working status neither fails the
    // call nor throws.
    default:
        return Result::success;
    }
}

PassReadResult to_pass_read_result(seq_relay::ClientQueueReadsResult result) {
    switch (result) {
    case seq_relay::ClientQueueReadsResult::success:
        return PassReadResult::success;
    case seq_relay::ClientQueueReadsResult::not_accepting_reads:
        return PassReadResult::not_accepting_reads;
    case seq_relay::ClientQueueReadsResult::queue_full:
        return PassReadResult::queue_full;
    }
    throw std::runtime_error("Unrecognised ClientQueueReadsResult value");
}

}  // namespace apps
