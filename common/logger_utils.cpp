#include "common/logger_utils.h"

#include <algorithm>

namespace common::logging {

namespace {

constexpr std::array<Loggers, 4> ALL_SINKS{Loggers::core_file, Loggers::std_err, Loggers::std_out,
                                           Loggers::verbose_file};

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
            sink.enabled = true;
            sink.severities.push_back(level);
        }
    }
}

void LoggerOptionsUtils::RemoveSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                                        const boost::optional<std::vector<Loggers>>& sinks) {
    for_selected(options, sinks, [level](SinkOptions& sink) {
        std::erase(sink.severities, level);
        disable_if_empty(sink);
    });
}

void LoggerOptionsUtils::AddCustomTrace(LoggerOptions& options, const std::string& channel,
                                        const std::vector<Loggers>& sinks) {
    for (const Loggers which : sinks) {
        SinkOptions& sink = options.sink(which);
        if (!sink.custom_traces.contains(channel)) {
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

}  // namespace common::logging
