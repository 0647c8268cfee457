#pragma once
// Editing of LoggerOptions records (pure functions, any thread) and the ready-made logging set-ups
// of the process. The set-ups drive the one LoggerGroup: SetDefaultLogOptions may be called from
// any thread at any time; the other set-ups must be serialised by their callers.

#include "common/logger_options.h"

#include <boost/optional.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace common::logging {

/// Shared by SetDefaultLogOptions and SetDefaultVexilLogOptions; set once, never reset.
extern std::once_flag is_initialised_flag;

class LoggerOptionsUtils {
public:
    /// Each listed sink that lacks the level gets it and is enabled; the others stay as they are.
    static void AddSeverity(LoggerOptions& options, attributes::SeverityLevel level, const std::vector<Loggers>& sinks);
    /// Removes the level from the selected sinks (all four when none are given); a sink left with
    /// no severity and no custom trace is disabled.
    static void RemoveSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                               const boost::optional<std::vector<Loggers>>& sinks);
    static void AddCustomTrace(LoggerOptions& options, const std::string& channel, const std::vector<Loggers>& sinks);
    static void RemoveCustomTrace(LoggerOptions& options, const std::string& channel,
                                  const boost::optional<std::vector<Loggers>>& sinks);

    /// Warning and error to standard error, message to standard output, no files. Only the first
    /// call in the process (of this or SetDefaultVexilLogOptions) has an effect; concurrent
    /// callers return once the options are in place.
    static void SetDefaultLogOptions();
    static LoggerOptions GetDefaultInitData();
    /// Core log file, standard error, optional standard output and optional verbose log file
    /// showing the comma-separated trace channels.
    static LoggerOptions GetDefaultVexilLogOptions(bool suppress_stdout, bool verbose_logs,
                                                   const std::string& custom_trace_list);
    /// Applies GetDefaultVexilLogOptions with the given directory and file names, every time.
    static void SetDefaultVexilLogOptions(const std::string& log_directory, const std::string& core_log_name,
                                          const std::string& verbose_log_name, bool suppress_stdout,
                                          bool verbose_logs, const std::string& custom_trace_list);
    /// Switches the logging core off; sinks, filters and options stay.
    static void DisableAllLogs();
};

}  // namespace common::logging
