#pragma once
// The six process-wide channel loggers and the log statement every part of the system uses.
// Any thread may log at any time; the loggers are internally locked and live until the
// process has ended (they outlive static destruction, so late records stay safe).
//
//     SR_LOG_ERROR << "Connection error. " << text;
//
// A statement whose severity no sink can accept costs one relaxed load and a bit test; its
// message expression is not evaluated.

#include "common/severity_level.h"

#include <boost/current_function.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace common::logging {

/// Thread-safe logger with a per-record severity and a "Channel" attribute.
using BoostLoggerWrapper = boost::log::sources::severity_channel_logger_mt<attributes::SeverityLevel, std::string>;

// Each channel logger is a type of its own; get() returns the process-wide instance, made on the
// first call by construct_logger() and registered in Boost.Log's global logger storage.
#define SR_DECLARE_CHANNEL_LOGGER(tag_name)                         \
    struct tag_name {                                               \
        using logger_type = BoostLoggerWrapper;                     \
        enum registration_line_t { registration_line = __LINE__ };  \
        static const char* registration_file() { return __FILE__; } \
        static logger_type construct_logger();                      \
        static logger_type& get();                                  \
    };

SR_DECLARE_CHANNEL_LOGGER(verbose)
SR_DECLARE_CHANNEL_LOGGER(info)
SR_DECLARE_CHANNEL_LOGGER(custom)
SR_DECLARE_CHANNEL_LOGGER(error)
SR_DECLARE_CHANNEL_LOGGER(warning)
SR_DECLARE_CHANNEL_LOGGER(message)

#undef SR_DECLARE_CHANNEL_LOGGER

namespace detail {

/// Severities (bit n for level n) that the logging core can accept at all; every bit is set until
/// the first configuration, so records then reach Boost.Log's default sink. Set through
/// set_accepted_severities by whoever configures the core filter or its enabled switch (the
/// logger group); read by every statement.
inline std::atomic<std::uint32_t> g_accepted_severities{~std::uint32_t{0}};

/// Stores the bits, unless the process has begun to exit (then every statement stays closed).
void set_accepted_severities(std::uint32_t bits) noexcept;

inline bool may_accept(attributes::SeverityLevel level) noexcept {
    const auto bit = static_cast<unsigned>(level);
    return bit >= 32 || ((g_accepted_severities.load(std::memory_order_relaxed) >> bit) & 1U) != 0;
}

/// Opens a record on the logger when the core accepts it and attaches the "Function" attribute.
boost::log::record open_record(BoostLoggerWrapper& logger, attributes::SeverityLevel level, const char* function);

/// One log statement: holds its record while the message is streamed. A statement that passes
/// the severity gate is counted until it ends, so that process exit can wait for it.
class Statement {
public:
    Statement(BoostLoggerWrapper& (*logger)(), attributes::SeverityLevel level, const char* function) {
        if (may_accept(level)) {
            open(logger(), level, function);
        }
    }
    ~Statement() {
        if (m_counted) {
            leave();
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    boost::log::record record;

private:
    void open(BoostLoggerWrapper& logger, attributes::SeverityLevel level, const char* function);
    static void leave() noexcept;

    bool m_counted = false;
};

/// Makes the logging core and the per-thread state of Boost.Log now and keeps the core alive for
/// the rest of the process, so that objects made after this call may log while they are
/// destroyed. Statements made after those objects are gone, once Boost.Log's own per-thread state
/// may be torn down at exit, are dropped.
void prepare_logging();

}  // namespace detail

}  // namespace common::logging

/// Log statement on a channel logger at an explicit severity, with an explicit "Function" text.
#define SR_LOG_AS(channel_logger, level, function_text)                                                  \
    for (::common::logging::detail::Statement sr_log_statement_(&channel_logger::get, (level), (function_text)); \
         !!sr_log_statement_.record;)                                                                    \
    ::boost::log::aux::make_record_pump(channel_logger::get(), sr_log_statement_.record).stream()

/// Log statement that records the calling function's signature.
#define SR_LOG(channel_logger, level) SR_LOG_AS(channel_logger, level, BOOST_CURRENT_FUNCTION)

#define SR_LOG_TRACE SR_LOG(::common::logging::custom, ::common::logging::attributes::SeverityLevel::trace)
#define SR_LOG_VERBOSE SR_LOG(::common::logging::verbose, ::common::logging::attributes::SeverityLevel::verbose)
#define SR_LOG_MESSAGE SR_LOG(::common::logging::message, ::common::logging::attributes::SeverityLevel::message)
#define SR_LOG_INFO SR_LOG(::common::logging::info, ::common::logging::attributes::SeverityLevel::info)
#define SR_LOG_WARNING SR_LOG(::common::logging::warning, ::common::logging::attributes::SeverityLevel::warning)
#define SR_LOG_ERROR SR_LOG(::common::logging::error, ::common::logging::attributes::SeverityLevel::error)
