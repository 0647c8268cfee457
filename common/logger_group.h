#pragma once
// Owner of the four log sinks of the process (core log file, standard error, standard output,
// verbose log file) and of the options last applied. One instance lives in
// common::Singleton<LoggerGroup>. No lock of its own: callers serialise its operations, while any
// thread may keep logging as the sinks are rebuilt.

#include "common/log_file_backend.h"
#include "common/logger_options.h"

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace common::logging {

/// Lets a shared pointer refer to std::cerr or std::cout without owning it.
struct null_deleter {
    void operator()(const void*) const noexcept {}
};

class LoggerGroup {
public:
    static constexpr std::uint64_t FILE_ROTATION_SIZE = 5242880;

    struct StreamSinkWrapper {
        boost::shared_ptr<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>> sink;
    };
    struct FileSinkWrapper {
        boost::shared_ptr<boost::log::sinks::synchronous_sink<PrivateLogFileBackend>> sink;
    };

    LoggerGroup();
    /// Frees the sinks it holds; the logging core keeps those still attached.
    ~LoggerGroup();
    LoggerGroup(const LoggerGroup&) = delete;
    LoggerGroup& operator=(const LoggerGroup&) = delete;

    /// Replaces every sink and filter. Throws boost::filesystem::filesystem_error when the log
    /// directory cannot be queried or created (the sinks are in place by then).
    void SetLoggerOptions(LoggerOptions&& options);
    [[nodiscard]] LoggerOptions GetLoggerOptions() const;
    /// True when a sink exists whose options are enabled.
    [[nodiscard]] bool isLoggingActive() const;
    /// Detaches and frees all sinks and makes the core reject every record.
    void RemoveSinks();

    // In-place edits of the current options: filters are replaced, missing sinks are created,
    // no sink is removed.
    void AddSeverity(attributes::SeverityLevel level, const std::vector<Loggers>& sinks);
    void RemoveSeverity(attributes::SeverityLevel level, const boost::optional<std::vector<Loggers>>& sinks);
    void AddCustomTrace(const std::string& channel, const std::vector<Loggers>& sinks);
    void RemoveCustomTrace(const std::string& channel, const boost::optional<std::vector<Loggers>>& sinks);

    // Steps of the edits above.
    void updateSeverityFilters(LoggerOptions&& options);
    void updateFileSink(Loggers which, const boost::filesystem::path& directory, const std::string& name,
                        SinkOptions&& options);
    void updateStreamSink(Loggers which, SinkOptions&& options);

private:
    template <typename Wrapper>
    static void removeSink(std::unique_ptr<Wrapper>& wrapper);
    static std::unique_ptr<StreamSinkWrapper> createStreamSink(SinkOptions&& options, std::ostream* stream);
    static std::unique_ptr<FileSinkWrapper> createFileSink(const boost::filesystem::path& directory,
                                                           const std::string& name, SinkOptions&& options);
    void storeOptions(const LoggerOptions& options);
    /// Installs the core filter over all sinks.
    void setCoreFilter(const LoggerOptions& options);
    /// Sets the core's enabled switch from isLoggingActive().
    void updateCoreSwitch();

    std::unique_ptr<FileSinkWrapper> m_core_file_sink;
    std::unique_ptr<StreamSinkWrapper> m_stderr_sink;
    std::unique_ptr<StreamSinkWrapper> m_stdout_sink;
    std::unique_ptr<FileSinkWrapper> m_verbose_file_sink;
    LoggerOptions m_options;
    /// Severities the installed core filter can accept (AcceptedSeverityBits).
    std::uint32_t m_core_filter_bits = ~std::uint32_t{0};
};

}  // namespace common::logging
