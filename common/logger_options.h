#pragma once
// Option records that describe the four log sinks: which severities and trace channels each
// shows, which parts of the line it prints, and whether it exists. Plain values; copy them
// freely between threads.

#include "common/severity_level.h"

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace common::logging {

/// Parts of a log line, in the order they are printed before the message.
struct FormatterSettings {
    bool show_time_stamp = true;
    bool show_channel = false;
    bool show_severity = true;
    bool show_function = true;
    bool show_thread_id = false;

    friend bool operator==(const FormatterSettings&, const FormatterSettings&) = default;
};

struct SinkOptions {
    std::vector<attributes::SeverityLevel> severities;
    /// Channels whose trace records the sink shows.
    std::unordered_set<std::string> custom_traces;
    FormatterSettings formatter_settings;
    /// The sink is created only when set.
    bool enabled = false;

    friend bool operator==(const SinkOptions&, const SinkOptions&) = default;
};

/// Selects one sink; also the index into LoggerOptions::sink_options.
enum class Loggers : std::uint8_t {
    core_file = 0,
    std_err = 1,
    std_out = 2,
    verbose_file = 3,
};

struct LoggerOptions {
    std::array<SinkOptions, 4> sink_options;
    /// Directory of both log files; empty means the current directory.
    boost::filesystem::path log_directory;
    std::string core_log_name;
    std::string verbose_log_name;

    SinkOptions& sink(Loggers which) { return sink_options[static_cast<std::size_t>(which)]; }
    const SinkOptions& sink(Loggers which) const { return sink_options[static_cast<std::size_t>(which)]; }

    friend bool operator==(const LoggerOptions&, const LoggerOptions&) = default;
};

}  // namespace common::logging
