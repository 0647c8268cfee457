#pragma once
// Log line layouts: the formatter a sink installs for its FormatterSettings. Formatters are
// immutable once built and may be called from any logging thread.
//
// A line is, in this order and each part switchable: "%Y-%m-%d %H:%M:%S.%f ", "[kvr/<channel>] ",
// "{<severity>} ", "<shortened function>: ", "(thread: <id>) ", then the message.

#include "common/logger_options.h"

#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/expressions/formatters/wrap_formatter.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace common::logging {

/// One of 32 fixed layouts, picked once from the flags; no flag is tested per record.
boost::log::formatter CreateLogFormatters(const FormatterSettings& settings);

namespace expressions {

namespace detail {
/// Writes the "Function" attribute cut down to a qualified name: no parameters, no template
/// arguments, no return type. Writes nothing when the record has no such string attribute.
void format_pretty_function(const boost::log::record_view& record, boost::log::formatting_ostream& stream);
}  // namespace detail

/// Formatter expression for the shortened function name.
inline auto pretty_function() { return boost::log::expressions::wrap_formatter(&detail::format_pretty_function); }

}  // namespace expressions

}  // namespace common::logging
