#pragma once
// Record filters for the logging core and for each sink. Filters are immutable once built, keep
// their own copies of the lists they test, and may be called from any logging thread.

#include "common/logger_options.h"

#include <boost/log/expressions/filter.hpp>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace common::logging {

/// Accepts a record whose severity is listed.
boost::log::filter DefineSeverityFilter(std::vector<attributes::SeverityLevel>&& severities);

/// Accepts a listed severity other than trace, and a trace record whose channel is listed or
/// that has no channel.
boost::log::filter DefineSeverityFilter(std::vector<attributes::SeverityLevel>&& severities,
                                        std::unordered_set<std::string>&& custom_traces);

/// The two-part filter over the severities and custom traces of all four sinks, enabled or not.
boost::log::filter DefineGlobalFilter(const LoggerOptions& options);

/// Rejects every record.
boost::log::filter DefineRejectFilter();

/// Bit n set when DefineGlobalFilter(options) can accept a channel logger's record at level n.
std::uint32_t AcceptedSeverityBits(const LoggerOptions& options);

}  // namespace common::logging
