#pragma once
// The static methods of the Python SeqRelay: one-shot questions to a server at an address, with
// their answers as Python objects, and the version numbers of the library and its protocol. Each
// query opens a connection of its own and waits for the server without the interpreter lock;
// called with the lock held. The results own copies of everything. An address holding a NUL
// raises ValueError.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace pyrelay {

// (list of {"kit_name", "first_index", "last_index", "is_both_ends"}, result), or (None, result)
// when the query fails.
[[nodiscard]] pybind11::tuple get_barcode_kits(const std::string& address, uint32_t timeout_ms);
// ({"lifetime_reads_in", "lifetime_reads_out", "period_reads_in", "period_reads_out",
// "client_statistics": [{"input_read_count", "output_read_count"}, ...]}, result), or
// (None, result) when the query fails.
[[nodiscard]] pybind11::tuple get_server_stats(const std::string& address, uint32_t timeout_ms);
// (server information as JSON text, result); the text is "No information available" when the
// query fails.
[[nodiscard]] pybind11::tuple get_server_information(const std::string& address, uint32_t timeout_ms);
// (internal state document, result), or (None, result) when the query fails.
[[nodiscard]] pybind11::tuple get_server_internal_state(const std::string& address, uint32_t timeout_ms);

// (major, minor, patch).
[[nodiscard]] pybind11::tuple get_software_version();
[[nodiscard]] pybind11::tuple get_protocol_version();

}  // namespace pyrelay
