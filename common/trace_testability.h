#pragma once
// Configures tracing without files, for tests. Like the rest of the configuration these calls
// must finish before other threads resolve domains; domains already resolved keep their
// context.

#include "common/trace_mode.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace common::diagnostics::tracing::testability {

// True when KVR_BASECALL_TRACE_CONFIG is set, whatever its value.
bool environment_config_exists();

void set_default_trace_mode(TraceMode mode);

// Replaces the configuration by a comma-separated list of names (prefixes end in "*"), all
// with the default mode.
void set_enabled_trace_domains(const std::string& list);

// Clears the tables (the default mode stays) and reads configuration text.
void configure_trace_domains(std::istream& input);

// The same from a file; an empty path does nothing, an unreadable file is logged at info and
// leaves the tables empty.
void configure_trace_domains(const std::string& path);

// Makes `writer` the custom writer and `custom` the default mode. The writer must be callable
// and must not throw.
void set_custom_trace_writer(std::function<void(const std::string&)> writer);

// Trace files roll over at `bytes` instead of 7 MiB, for every line posted after the call.
void set_trace_file_roll_size(std::uint64_t bytes);

}  // namespace common::diagnostics::tracing::testability
