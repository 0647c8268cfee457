/*
 * Registers four C++ enums with pybind11 under the class handed in as scope. Each enum type
 * becomes an attribute of that scope, and export_values then copies its entries beside it, so
 * Python can write either scope.status.connected or scope.connected. pybind11 keeps one
 * registration per C++ type, so a second call for the same types throws.
 */
#include "python/client_enumerations.h"

#include "apps/read.h"
#include "apps/result_codes.h"

namespace py = pybind11;

namespace pyrelay {

void register_client_enumerations(py::handle scope) {
    using apps::ConnectionStatus;
    using apps::PassReadResult;
    using apps::Read;
    using apps::Result;

    // "error_state" and "read_accepted" keep every value name unique across the four, since
    // all of them are exported into the one scope.
    py::enum_<ConnectionStatus>(scope, "status")
        .value("disconnected", ConnectionStatus::disconnected)
        .value("preparing_connection", ConnectionStatus::preparing_connection)
        .value("loading_config", ConnectionStatus::loading_config)
        .value("loading_alignment_index", ConnectionStatus::loading_alignment_index)
        .value("loading_bed_file", ConnectionStatus::loading_bed_file)
        .value("connecting", ConnectionStatus::connecting)
        .value("connected", ConnectionStatus::connected)
        .value("error_state", ConnectionStatus::error)
        .export_values();

    py::enum_<Result>(scope, "result")
        .value("success", Result::success)
        .value("no_connection", Result::no_connection)
        .value("already_connected", Result::already_connected)
        .value("not_ready", Result::not_ready)
        .value("timed_out", Result::timed_out)
        .value("invalid_response", Result::invalid_response)
        .value("basecall_config_unavailable", Result::basecall_config_unavailable)
        .value("barcode_kit_unavailable", Result::barcode_kit_unavailable)
        .value("align_index_unavailable", Result::align_index_unavailable)
        .value("bed_file_unavailable", Result::bed_file_unavailable)
        .value("file_load_timeout", Result::file_load_timeout)
        .value("failed", Result::failed)
        .value("bad_request", Result::bad_request)
        .value("bad_reply", Result::bad_reply)
        .value("invalid_aligner_options", Result::invalid_aligner_options)
        .export_values();

    // PassReadResult::success appears as "read_accepted" because result has already exported
    // "success"; export_values assigns attributes without checking for an earlier one, so the same
    // name here would silently turn scope.success into a value of this enumeration.
    py::enum_<PassReadResult>(scope, "pass_read_result")
        .value("read_accepted", PassReadResult::success)
        .value("not_accepting_reads", PassReadResult::not_accepting_reads)
        .value("queue_full", PassReadResult::queue_full)
        .value("bad_read", PassReadResult::bad_read)
        .export_values();

    py::enum_<Read::Priority>(scope, "read_priority")
        .value("high_priority", Read::HIGH_PRIORITY)
        .value("medium_priority", Read::MEDIUM_PRIORITY)
        .value("low_priority", Read::LOW_PRIORITY)
        .export_values();
}

}  // namespace pyrelay
