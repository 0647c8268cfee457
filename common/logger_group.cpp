/*
 * Builds, refilters and removes the four sinks attached to the Boost.Log core, and keeps the core
 * filter, the core's enabled switch and the statement gate in step with them. A full configuration
 * detaches the old sinks and makes new ones; an edit copies the stored options, changes the copy
 * and pushes it through updateSeverityFilters. Both paths store the options and install the core
 * filter before the per-sink lists are moved away, and both finish with updateCoreSwitch, which
 * opens or closes the gate.
 */
#include "common/logger_group.h"

#include "common/format_options.h"
#include "common/log_filters.h"
#include "common/logger.h"
#include "common/logger_utils.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <iostream>
#include <utility>

namespace common::logging {

namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

// Moves both lists out of options, so it can run only once per options object; the formatter
// settings and the enabled flag stay usable. Without custom traces a trace record passes when
// trace is among the severities; with at least one, the channel decides and a listed trace
// severity no longer matters.
boost::log::filter sink_filter(SinkOptions& options) {
    if (options.custom_traces.empty()) {
        return DefineSeverityFilter(std::move(options.severities));
    }
    return DefineSeverityFilter(std::move(options.severities), std::move(options.custom_traces));
}

// An enabled sink that exists only gets the new filter; a missing one is made. Disabled options
// leave the sink as it is.
template <typename Wrapper, typename Create>
void refilter_or_create(std::unique_ptr<Wrapper>& target, SinkOptions&& options, Create create) {
    if (!options.enabled) {
        return;
    }
    if (target) {
        // The sink keeps the formatter it was created with, and a file sink its directory and name
        // too; only SetLoggerOptions applies changes to those.
        target->sink->set_filter(sink_filter(options));
    } else {
        target = create(std::move(options));
    }
}

}  // namespace

// Makes the core and pins it before a sink can be attached, so the core outlives the group.
LoggerGroup::LoggerGroup() { detail::prepare_logging(); }

LoggerGroup::~LoggerGroup() = default;

void LoggerGroup::SetLoggerOptions(LoggerOptions&& options) {
    removeSink(m_core_file_sink);
    removeSink(m_stderr_sink);
    removeSink(m_stdout_sink);
    removeSink(m_verbose_file_sink);
    // Copied before the create calls below move the severity and trace lists out of options;
    // stored afterwards, m_options would lose those lists and the next edit would start from the
    // loss.
    storeOptions(options);
    // A global attribute whose name is already registered is kept, so a repeated configuration
    // adds nothing.
    boost::log::add_common_attributes();
    setCoreFilter(options);

    m_core_file_sink =
        createFileSink(options.log_directory, options.core_log_name, std::move(options.sink(Loggers::core_file)));
    m_stderr_sink = createStreamSink(std::move(options.sink(Loggers::std_err)), &std::cerr);
    m_stdout_sink = createStreamSink(std::move(options.sink(Loggers::std_out)), &std::cout);
    m_verbose_file_sink = createFileSink(options.log_directory, options.verbose_log_name,
                                         std::move(options.sink(Loggers::verbose_file)));

    // A missing path is a status value, not an error, so only a failed query throws here.
    if (!options.log_directory.empty() && !boost::filesystem::exists(boost::filesystem::status(options.log_directory))) {
        boost::filesystem::create_directories(options.log_directory);
    }
    updateCoreSwitch();
}

LoggerOptions LoggerGroup::GetLoggerOptions() const { return m_options; }

// Both halves of each test matter: RemoveSinks frees the sinks but leaves m_options enabled, while
// an edit that empties a sink's lists clears its enabled flag and leaves the sink attached.
bool LoggerGroup::isLoggingActive() const {
    return (m_core_file_sink && m_options.sink(Loggers::core_file).enabled) ||
           (m_stderr_sink && m_options.sink(Loggers::std_err).enabled) ||
           (m_stdout_sink && m_options.sink(Loggers::std_out).enabled) ||
           (m_verbose_file_sink && m_options.sink(Loggers::verbose_file).enabled);
}

void LoggerGroup::RemoveSinks() {
    removeSink(m_core_file_sink);
    removeSink(m_stderr_sink);
    removeSink(m_stdout_sink);
    removeSink(m_verbose_file_sink);
    // Matches the reject filter, which accepts nothing. m_options is left alone, so a later edit
    // recreates each sink still enabled in it.
    m_core_filter_bits = 0;
    detail::set_accepted_severities(0);
    // With no sink attached Boost.Log hands accepted records to its default sink, so they have to
    // be rejected here.
    boost::log::core::get()->set_filter(DefineRejectFilter());
}

void LoggerGroup::AddSeverity(attributes::SeverityLevel level, const std::vector<Loggers>& sinks) {
    // A copy, because updateSeverityFilters moves the lists out of its argument while m_options
    // has to stay whole.
    LoggerOptions options = m_options;
    LoggerOptionsUtils::AddSeverity(options, level, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::RemoveSeverity(attributes::SeverityLevel level, const boost::optional<std::vector<Loggers>>& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::RemoveSeverity(options, level, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::AddCustomTrace(const std::string& channel, const std::vector<Loggers>& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::AddCustomTrace(options, channel, sinks);
    updateSeverityFilters(std::move(options));
}

// Once a sink's last custom trace is gone but severities remain, sink_filter gives it the
// severity-only filter again.
void LoggerGroup::RemoveCustomTrace(const std::string& channel, const boost::optional<std::vector<Loggers>>& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::RemoveCustomTrace(options, channel, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::updateSeverityFilters(LoggerOptions&& options) {
    storeOptions(options);
    // Reads the lists of all four sinks, so it has to come before the first move below.
    setCoreFilter(options);
    updateFileSink(Loggers::core_file, options.log_directory, options.core_log_name,
                   std::move(options.sink(Loggers::core_file)));
    updateFileSink(Loggers::verbose_file, options.log_directory, options.verbose_log_name,
                   std::move(options.sink(Loggers::verbose_file)));
    updateStreamSink(Loggers::std_err, std::move(options.sink(Loggers::std_err)));
    updateStreamSink(Loggers::std_out, std::move(options.sink(Loggers::std_out)));
    updateCoreSwitch();
}

void LoggerGroup::updateFileSink(Loggers which, const boost::filesystem::path& directory, const std::string& name,
                                 SinkOptions&& options) {
    std::unique_ptr<FileSinkWrapper>* target = nullptr;
    if (which == Loggers::core_file) {
        target = &m_core_file_sink;
    } else if (which == Loggers::verbose_file) {
        target = &m_verbose_file_sink;
    } else {
        SR_LOG_ERROR << "Failed to update file sink - received wrong logger type";
        return;
    }
    refilter_or_create(*target, std::move(options),
                       [&](SinkOptions&& enabled) { return createFileSink(directory, name, std::move(enabled)); });
}

void LoggerGroup::updateStreamSink(Loggers which, SinkOptions&& options) {
    std::unique_ptr<StreamSinkWrapper>* target = nullptr;
    std::ostream* stream = nullptr;
    if (which == Loggers::std_err) {
        target = &m_stderr_sink;
        stream = &std::cerr;
    } else if (which == Loggers::std_out) {
        target = &m_stdout_sink;
        stream = &std::cout;
    } else {
        SR_LOG_ERROR << "Failed to update file sink - received wrong logger type";
        return;
    }
    refilter_or_create(*target, std::move(options),
                       [&](SinkOptions&& enabled) { return createStreamSink(std::move(enabled), stream); });
}

// A null wrapper is skipped, which lets the first configuration call this for all four sinks
// before one exists.
template <typename Wrapper>
void LoggerGroup::removeSink(std::unique_ptr<Wrapper>& wrapper) {
    if (wrapper) {
        boost::log::core::get()->remove_sink(wrapper->sink);
        wrapper.reset();
    }
}

std::unique_ptr<LoggerGroup::StreamSinkWrapper> LoggerGroup::createStreamSink(SinkOptions&& options,
                                                                              std::ostream* stream) {
    if (!options.enabled) {
        return nullptr;
    }
    auto backend = boost::make_shared<sinks::text_ostream_backend>(keywords::auto_flush = true);
    // The standard streams are not the backend's to delete, hence the deleter that does nothing.
    backend->add_stream(boost::shared_ptr<std::ostream>(stream, null_deleter()));
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(CreateLogFormatters(options.formatter_settings));
    // Filtered before it is attached, so no record reaches it unfiltered.
    sink->set_filter(sink_filter(options));
    boost::log::core::get()->add_sink(sink);
    // The core holds its own reference by now; this one serves later refiltering and removal.
    return std::make_unique<StreamSinkWrapper>(StreamSinkWrapper{std::move(sink)});
}

std::unique_ptr<LoggerGroup::FileSinkWrapper> LoggerGroup::createFileSink(const boost::filesystem::path& directory,
                                                                          const std::string& name,
                                                                          SinkOptions&& options) {
    if (!options.enabled) {
        return nullptr;
    }
    auto backend = boost::make_shared<PrivateLogFileBackend>(directory, name, FILE_ROTATION_SIZE);
    auto sink = boost::make_shared<sinks::synchronous_sink<PrivateLogFileBackend>>(backend);
    sink->set_formatter(CreateLogFormatters(options.formatter_settings));
    sink->set_filter(sink_filter(options));
    boost::log::core::get()->add_sink(sink);
    return std::make_unique<FileSinkWrapper>(FileSinkWrapper{std::move(sink)});
}

void LoggerGroup::storeOptions(const LoggerOptions& options) { m_options = options; }

void LoggerGroup::setCoreFilter(const LoggerOptions& options) {
    auto core = boost::log::core::get();
    core->set_filter(DefineGlobalFilter(options));
    m_core_filter_bits = AcceptedSeverityBits(options);
    // While the core is switched off the gate stays shut: after DisableAllLogs, a new
    // configuration lets statements through only when updateCoreSwitch runs, with the sinks in
    // place.
    detail::set_accepted_severities(core->get_logging_enabled() ? m_core_filter_bits : 0);
}

void LoggerGroup::updateCoreSwitch() {
    const bool active = isLoggingActive();
    boost::log::core::get()->set_logging_enabled(active);
    // Relies on the bits saved by the latest setCoreFilter. With no active sink it stores 0, so a
    // statement at a level numbered 3 computes (0 >> 3) & 1 = 0 and skips its message expression.
    detail::set_accepted_severities(active ? m_core_filter_bits : 0);
}

}  // namespace common::logging
