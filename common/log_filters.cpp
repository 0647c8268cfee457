/*
 * Builds the Boost.Log filters that decide from severity and channel whether a record is kept.
 * Filters with a channel set treat trace records apart: their channel decides, not the severity
 * list. The global filter and the severity bit mask both start from merge_interests, which unites
 * the wishes of the sinks, so the two must follow the same trace rule.
 */
#include "common/log_filters.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/utility/value_ref.hpp>

#include <algorithm>
#include <utility>

namespace common::logging {

namespace {

using attributes::SeverityLevel;
using boost::log::value_ref;

const boost::log::attribute_name& severity_name() {
    static const boost::log::attribute_name name("Severity");
    return name;
}

const boost::log::attribute_name& channel_name() {
    static const boost::log::attribute_name name("Channel");
    return name;
}

bool HasSeverity(const std::vector<SeverityLevel>& severities, const value_ref<SeverityLevel>& severity) {
    // A record without a severity is rejected, since the empty reference tests false.
    return severity && std::find(severities.begin(), severities.end(), severity.get()) != severities.end();
}

bool Contains(const std::unordered_set<std::string>& channels, const value_ref<std::string>& channel) {
    // A record without a channel passes; one with a channel must be listed, so an empty set
    // rejects it.
    return !channel || channels.contains(channel.get());
}

bool RejectAllRecords() { return false; }

struct SeverityFilter {
    std::vector<SeverityLevel> severities;

    // Trace has no special role here: it passes when it is in the list, whatever the channel.
    bool operator()(const boost::log::attribute_value_set& values) const {
        return HasSeverity(severities, boost::log::extract<SeverityLevel>(severity_name(), values));
    }
};

struct SeverityAndTraceFilter {
    std::vector<SeverityLevel> severities;
    std::unordered_set<std::string> custom_traces;

    bool operator()(const boost::log::attribute_value_set& values) const {
        const auto severity = boost::log::extract<SeverityLevel>(severity_name(), values);
        if (!severity) {
            return false;
        }
        // Decided before the severity list is consulted, so listing trace there has no effect in
        // this filter.
        if (severity.get() == SeverityLevel::trace) {
            return Contains(custom_traces, boost::log::extract<std::string>(channel_name(), values));
        }
        return HasSeverity(severities, severity);
    }
};

void merge_interests(const LoggerOptions& options, std::vector<SeverityLevel>& severities,
                     std::unordered_set<std::string>& custom_traces) {
    for (const SinkOptions& sink : options.sink_options) {
        for (const SeverityLevel level : sink.severities) {
            if (std::find(severities.begin(), severities.end(), level) == severities.end()) {
                severities.push_back(level);
            }
        }
        custom_traces.insert(sink.custom_traces.begin(), sink.custom_traces.end());
    }
}

}  // namespace

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities) {
    return SeverityFilter{std::move(severities)};
}

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities,
                                        std::unordered_set<std::string>&& custom_traces) {
    return SeverityAndTraceFilter{std::move(severities), std::move(custom_traces)};
}

// Accepts what at least one sink asks for. If one sink lists error and another the trace channel
// "io", both kinds pass here.
boost::log::filter DefineGlobalFilter(const LoggerOptions& options) {
    std::vector<SeverityLevel> severities;
    std::unordered_set<std::string> custom_traces;
    merge_interests(options, severities, custom_traces);
    return DefineSeverityFilter(std::move(severities), std::move(custom_traces));
}

boost::log::filter DefineRejectFilter() {
    // An explicit function is needed, because a default-constructed Boost.Log filter accepts every
    // record.
    return [](const boost::log::attribute_value_set&) { return RejectAllRecords(); };
}

std::uint32_t AcceptedSeverityBits(const LoggerOptions& options) {
    std::vector<SeverityLevel> severities;
    std::unordered_set<std::string> custom_traces;
    merge_interests(options, severities, custom_traces);
    std::uint32_t bits = 0;
    for (const SeverityLevel level : severities) {
        const auto bit = static_cast<unsigned>(level);
        // Trace is left to the channel test below, as in SeverityAndTraceFilter; the bound keeps
        // the shift within the 32-bit mask.
        if (level != SeverityLevel::trace && bit < 32) {
            bits |= 1U << bit;
        }
    }
    // Channel loggers always carry a channel, so trace records pass only for a listed one.
    if (!custom_traces.empty()) {
        // Coarser than the filter: one listed channel sets the bit for trace as a whole, and the
        // filter still checks each record's channel.
        bits |= 1U << static_cast<unsigned>(SeverityLevel::trace);
    }
    return bits;
}

}  // namespace common::logging
