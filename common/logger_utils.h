#pragma once
// Editing of LoggerOptions records (pure functions on the record passed in, any thread).

#include "common/logger_options.h"

#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace common::logging {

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
};

}  // namespace common::logging
