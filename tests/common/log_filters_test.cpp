/*
 * Checks which records the logging filters let through, without sending anything through the
 * logging core. accepts builds a record's attribute values by hand and calls the filter on them
 * directly. expect_matrix runs a filter over the fixed RECORDS list and compares the answers by
 * position, so the rows of true and false in the tests depend on the order of that list. The
 * severity bit mask derived from the same options is checked next to the global filter.
 */
#include "common/log_filters.h"

#include <gtest/gtest.h>

#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/constant.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::logging::LoggerOptions;
using common::logging::Loggers;
using common::logging::attributes::SeverityLevel;
using S = SeverityLevel;

// A record's attribute values: an optional severity and an optional channel.
bool accepts(const boost::log::filter& filter, std::optional<SeverityLevel> severity,
             std::optional<std::string> channel) {
    boost::log::attribute_set attributes;
    // An attribute that is not given is left out completely rather than set to an empty value, so
    // filters can be tested on records that lack it.
    if (severity) {
        attributes.insert("Severity", boost::log::attributes::constant<SeverityLevel>(*severity));
    }
    if (channel) {
        attributes.insert("Channel", boost::log::attributes::constant<std::string>(*channel));
    }
    // The three sets are the source, thread and global attributes; the record's values all come
    // from the source set.
    const boost::log::attribute_value_set values(attributes, boost::log::attribute_set(), boost::log::attribute_set());
    return filter(values);
}

struct Record {
    std::optional<SeverityLevel> severity;
    std::optional<std::string> channel;
};

// Adding or moving an entry changes the meaning of every expected list below, since they match by
// index.
const std::vector<Record> RECORDS{
    {S::error, "error"}, {S::info, "info"},     {S::trace, "custom"}, {S::trace, "other"},
    {S::trace, std::nullopt}, {std::nullopt, "error"}, {std::nullopt, std::nullopt}, {S::info, std::nullopt},
};

// Expected acceptance of RECORDS, in order.
void expect_matrix(const boost::log::filter& filter, const std::vector<bool>& expected) {
    // Stops before the loop when the lengths differ, because expected[i] would otherwise read past
    // the end.
    ASSERT_EQ(expected.size(), RECORDS.size());
    for (std::size_t i = 0; i < RECORDS.size(); ++i) {
        EXPECT_EQ(accepts(filter, RECORDS[i].severity, RECORDS[i].channel), expected[i]) << "record " << i;
    }
}

TEST(LogFilters, SeverityFilterShowsExactlyItsSeverities) {
    // Without a channel list the channel plays no part: all three trace records pass. The records
    // without a severity are refused, even the one whose channel is "error".
    expect_matrix(common::logging::DefineSeverityFilter({S::error, S::trace}),
                  {true, false, true, true, true, false, false, false});
    expect_matrix(common::logging::DefineSeverityFilter({}), {false, false, false, false, false, false, false, false});
}

TEST(LogFilters, TraceRecordsNeedAListedChannel) {
    // Accepted are both info records (1 and 7), the trace record of the listed channel (2) and the
    // trace record without a channel (4). Trace from "other" is refused.
    expect_matrix(common::logging::DefineSeverityFilter({S::info}, {"custom"}),
                  {false, true, true, false, true, false, false, true});
    // An empty list still shows trace records of the listed channel and those without a channel.
    expect_matrix(common::logging::DefineSeverityFilter({}, {"custom"}),
                  {false, false, true, false, true, false, false, false});
    // Listing trace as a severity does not open other channels.
    expect_matrix(common::logging::DefineSeverityFilter({S::trace}, {"custom"}),
                  {false, false, true, false, true, false, false, false});
}

TEST(LogFilters, GlobalFilterUnitesAllSinksEnabledOrNot) {
    LoggerOptions options;
    options.sink(Loggers::std_err) = {{S::error}, {}, {}, true};
    options.sink(Loggers::core_file) = {{S::info}, {}, {}, false};  // disabled, still counted
    expect_matrix(common::logging::DefineGlobalFilter(options), {true, true, false, false, true, false, false, true});
    // Each severity sets the bit of its numeric value, so error gives bit 5 and info bit 3,
    // together 40.
    EXPECT_EQ(common::logging::AcceptedSeverityBits(options), (1U << 5) | (1U << 3));

    // A custom trace channel on one more sink lets the "custom" record through and sets bit 0 in
    // the mask, which then becomes 41.
    options.sink(Loggers::verbose_file).custom_traces = {"custom"};
    expect_matrix(common::logging::DefineGlobalFilter(options), {true, true, true, false, true, false, false, true});
    EXPECT_EQ(common::logging::AcceptedSeverityBits(options), (1U << 5) | (1U << 3) | 1U);

    // Trace as the only severity and no custom traces: no channel logger's trace record passes.
    LoggerOptions trace_only;
    // The filter still passes the trace record that has no channel, but the mask does not count it
    // and stays 0.
    trace_only.sink(Loggers::std_out) = {{S::trace}, {}, {}, true};
    expect_matrix(common::logging::DefineGlobalFilter(trace_only),
                  {false, false, false, false, true, false, false, false});
    EXPECT_EQ(common::logging::AcceptedSeverityBits(trace_only), 0U);
}

TEST(LogFilters, RejectFilterRejectsEverything) {
    expect_matrix(common::logging::DefineRejectFilter(), std::vector<bool>(RECORDS.size(), false));
}

}  // namespace
