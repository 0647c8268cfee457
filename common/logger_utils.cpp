/*
 * Edits LoggerOptions values, builds the preset configurations and hands them to the process-wide
 * LoggerGroup. The add and remove functions change just the options object they are given, and
 * LoggerGroup calls them on a copy before it applies the result. The two SetDefault functions
 * share one once-flag, so the plain defaults are applied at most once and do not replace an
 * explicit set-up made earlier.
 */
#include "common/logger_utils.h"

#include "common/logger.h"
#include "common/logger_group.h"
#include "common/singleton.h"

#include <boost/log/core/core.hpp>

#include <algorithm>
#include <exception>

namespace common::logging {

// Spent by whichever SetDefault function comes first; from then on SetDefaultLogOptions changes
// nothing.
std::once_flag is_initialised_flag;

namespace {

using attributes::SeverityLevel;

// The initialiser is positional and all five values are bool, so reordering the fields of
// FormatterSettings would swap settings without a compile error.
FormatterSettings flags(bool time_stamp, bool channel, bool severity, bool function, bool thread_id) {
    return FormatterSettings{time_stamp, channel, severity, function, thread_id};
}

SinkOptions sink(std::vector<SeverityLevel> severities, FormatterSettings settings, bool enabled) {
    return SinkOptions{std::move(severities), {}, settings, enabled};
}

// Splits at commas without trimming spaces or dropping empty parts: "a,,b" gives "a", "" and "b",
// and "a," gives "a" and "". An empty list would give one empty name, so the caller tests for that
// first.
std::unordered_set<std::string> split_channels(const std::string& list) {
    std::unordered_set<std::string> names;
    std::string::size_type start = 0;
    while (true) {
        const auto comma = list.find(',', start);
        // For the last name comma is npos, and npos - start exceeds what is left, so substr stops
        // at the end of the string. After a trailing comma start equals the length, which substr
        // accepts.
        names.insert(list.substr(start, comma - start));
        if (comma == std::string::npos) {
            return names;
        }
        start = comma + 1;
    }
}

constexpr std::array<Loggers, 4> ALL_SINKS{Loggers::core_file, Loggers::std_err, Loggers::std_out,
                                           Loggers::verbose_file};

// An unset sinks selects all four, whereas a list that is set but empty selects none. A sink
// listed twice is edited twice, which does no more than once for the removals used here.
template <typename Edit>
void for_selected(LoggerOptions& options, const boost::optional<std::vector<Loggers>>& sinks, Edit edit) {
    if (sinks) {
        for (const Loggers which : *sinks) {
            edit(options.sink(which));
        }
    } else {
        for (const Loggers which : ALL_SINKS) {
            edit(options.sink(which));
        }
    }
}

// Either list alone keeps a sink enabled. The test also runs when the removal found nothing, so an
// enabled sink whose lists were already empty is disabled too.
void disable_if_empty(SinkOptions& sink) {
    if (sink.severities.empty() && sink.custom_traces.empty()) {
        sink.enabled = false;
    }
}

}  // namespace

void LoggerOptionsUtils::AddSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                                     const std::vector<Loggers>& sinks) {
    for (const Loggers which : sinks) {
        SinkOptions& sink = options.sink(which);
        if (std::find(sink.severities.begin(), sink.severities.end(), level) == sink.severities.end()) {
            // Set only together with a new level; a sink that already lists the level keeps its
            // flag as it was.
            sink.enabled = true;
            sink.severities.push_back(level);
        }
    }
}

void LoggerOptionsUtils::RemoveSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                                        const boost::optional<std::vector<Loggers>>& sinks) {
    for_selected(options, sinks, [level](SinkOptions& sink) {
        // Removes every copy of the level, so a list supplied with duplicates is cleared of it as
        // well.
        std::erase(sink.severities, level);
        disable_if_empty(sink);
    });
}

void LoggerOptionsUtils::AddCustomTrace(LoggerOptions& options, const std::string& channel,
                                        const std::vector<Loggers>& sinks) {
    for (const Loggers which : sinks) {
        SinkOptions& sink = options.sink(which);
        if (!sink.custom_traces.contains(channel)) {
            // As in AddSeverity, the flag follows a real change. A sink without severities then
            // shows trace records alone.
            sink.enabled = true;
            sink.custom_traces.insert(channel);
        }
    }
}

void LoggerOptionsUtils::RemoveCustomTrace(LoggerOptions& options, const std::string& channel,
                                           const boost::optional<std::vector<Loggers>>& sinks) {
    for_selected(options, sinks, [&channel](SinkOptions& sink) {
        sink.custom_traces.erase(channel);
        disable_if_empty(sink);
    });
}

void LoggerOptionsUtils::SetDefaultLogOptions() {
    std::exception_ptr failure;
    // Applied inside call_once, so a concurrent caller returns only once the options are in place.
    // A failure still marks the set-up as done: it is reported to this caller and never retried.
    std::call_once(is_initialised_flag, [&failure] {
        // An exception that left the callable would leave the flag unset and let the next caller
        // run it again, so it is caught here and carried out through failure.
        try {
            LoggerOptions options;
            options.sink(Loggers::std_err) = sink({SeverityLevel::warning, SeverityLevel::error},
                                                  flags(false, true, false, true, false), true);
            options.sink(Loggers::std_out) = sink({SeverityLevel::message}, flags(false, false, false, false, false), true);
            Singleton<LoggerGroup>::instance().SetLoggerOptions(std::move(options));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // failure is local to each call, so it is set only for the caller whose lambda ran; those that
    // waited return normally.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Only builds the value and applies nothing. The file sinks get names and formats but stay
// disabled with empty lists, so adding a severity or trace to one is enough to enable it.
LoggerOptions LoggerOptionsUtils::GetDefaultInitData() {
    LoggerOptions options;
    options.core_log_name = "core";
    options.verbose_log_name = "core_verbose";
    options.sink(Loggers::core_file) = sink({}, flags(true, true, false, true, true), false);
    options.sink(Loggers::std_err) = sink({SeverityLevel::error, SeverityLevel::warning},
                                          flags(false, true, false, true, true), true);
    options.sink(Loggers::std_out) = sink({SeverityLevel::info, SeverityLevel::message},
                                          flags(false, true, false, true, true), true);
    options.sink(Loggers::verbose_file) = sink({}, flags(true, true, false, true, true), false);
    return options;
}

// Starts from fixed sinks, then lets the arguments switch on standard output and the verbose file.
// Directory and file names stay empty for the caller to fill in.
LoggerOptions LoggerOptionsUtils::GetDefaultVexilLogOptions(bool suppress_stdout, bool verbose_logs,
                                                             const std::string& custom_trace_list) {
    LoggerOptions options;
    options.sink(Loggers::core_file) =
        sink({SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning, SeverityLevel::error},
             flags(true, true, false, false, false), true);
    options.sink(Loggers::std_err) = sink({SeverityLevel::warning, SeverityLevel::error},
                                          flags(false, true, false, true, false), true);
    options.sink(Loggers::std_out) = sink({}, flags(false, false, false, false, false), false);
    options.sink(Loggers::verbose_file) = sink({}, FormatterSettings{}, false);

    if (!suppress_stdout) {
        SinkOptions& out = options.sink(Loggers::std_out);
        out.enabled = true;
        out.severities = {SeverityLevel::message};
    }
    SinkOptions& verbose_file = options.sink(Loggers::verbose_file);
    if (verbose_logs) {
        verbose_file.formatter_settings.show_channel = true;
        verbose_file.enabled = true;
        verbose_file.severities = {SeverityLevel::verbose, SeverityLevel::message, SeverityLevel::info,
                                   SeverityLevel::warning, SeverityLevel::error};
    }
    // Works with or without verbose_logs. Given "a,b" alone, the file takes trace records of
    // channels a and b and those without a channel; with verbose_logs it takes the five severities
    // above as well.
    if (!custom_trace_list.empty()) {
        verbose_file.formatter_settings.show_channel = true;
        verbose_file.enabled = true;
        verbose_file.custom_traces = split_channels(custom_trace_list);
    }
    return options;
}

void LoggerOptionsUtils::SetDefaultVexilLogOptions(const std::string& log_directory, const std::string& core_log_name,
                                                   const std::string& verbose_log_name, bool suppress_stdout,
                                                   bool verbose_logs, const std::string& custom_trace_list) {
    // Spends the flag so that a later SetDefaultLogOptions cannot replace these options. If one is
    // running in another thread, this waits for it, and the configuration below then wins.
    std::call_once(is_initialised_flag, [] {});
    LoggerOptions options = GetDefaultVexilLogOptions(suppress_stdout, verbose_logs, custom_trace_list);
    options.log_directory = log_directory;
    options.core_log_name = core_log_name;
    options.verbose_log_name = verbose_log_name;
    Singleton<LoggerGroup>::instance().SetLoggerOptions(std::move(options));
}

// Shuts the gate and the core but keeps the sinks and stored options, so a later configuration or
// edit through the group that leaves an active sink turns logging on again.
void LoggerOptionsUtils::DisableAllLogs() {
    Singleton<LoggerGroup>::instance();
    detail::set_accepted_severities(0);
    boost::log::core::get()->set_logging_enabled(false);
}

}  // namespace common::logging
