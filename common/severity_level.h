#pragma once
// Severity scale of log records and the attribute names and keywords every record may carry.
// Plain values and pure functions: any thread may use them.

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/expressions/keyword.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace common::logging {

namespace attributes {

enum class SeverityLevel : std::uint8_t {
    trace = 0,
    verbose = 1,
    message = 2,
    info = 3,
    warning = 4,
    error = 5,
};

/// Text a log line prints for the level; "unknown" for a value outside the scale.
const char* to_string(SeverityLevel level) noexcept;

/// Exact, case-sensitive inverse of to_string; throws std::runtime_error for any other text.
SeverityLevel get_severity_by_name(const std::string& name);

std::ostream& operator<<(std::ostream& stream, SeverityLevel level);

namespace names {
/// The "Function" attribute name, resolved once.
boost::log::attribute_name function();
}  // namespace names

}  // namespace attributes

// Keywords tag::log_channel, tag::severity, tag::function and tag::thread_id.
BOOST_LOG_ATTRIBUTE_KEYWORD(log_channel, "Channel", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", attributes::SeverityLevel)
BOOST_LOG_ATTRIBUTE_KEYWORD(function, "Function", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(thread_id, "ThreadID", boost::log::attributes::current_thread_id::value_type)

}  // namespace common::logging
