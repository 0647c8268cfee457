/*
 * Pins the complete option sets returned by the two default builders of LoggerOptionsUtils. Whole
 * LoggerOptions objects are compared, so a change to a sink, a format part or a log name shows up
 * here and the expected values have to be changed along with the builder.
 */
#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::logging::FormatterSettings;
using common::logging::LoggerOptions;
using common::logging::LoggerOptionsUtils;
using common::logging::Loggers;
using common::logging::SinkOptions;
using S = common::logging::attributes::SeverityLevel;

// Switches each of the five format parts off explicitly, whereas DEFAULT_PARTS takes whatever the
// struct's own member defaults are.
const FormatterSettings NO_PARTS{false, false, false, false, false};
const FormatterSettings DEFAULT_PARTS{};

// Core_file and std_err are the same for each combination of arguments. The other two entries are
// placeholders that the loop below overwrites for each case.
LoggerOptions vexil_base() {
    LoggerOptions options;
    options.sink(Loggers::core_file) = {{S::message, S::info, S::warning, S::error}, {}, {true, true, false, false, false}, true};
    options.sink(Loggers::std_err) = {{S::warning, S::error}, {}, {false, true, false, true, false}, true};
    options.sink(Loggers::std_out) = {{}, {}, NO_PARTS, false};
    options.sink(Loggers::verbose_file) = {{}, {}, DEFAULT_PARTS, false};
    return options;
}

TEST(DefaultLogOptions, VexilOptionSets) {
    struct Case {
        bool suppress_stdout;
        bool verbose_logs;
        std::string custom_trace_list;
        SinkOptions std_out;
        SinkOptions verbose_file;
    };
    const FormatterSettings verbose_parts{true, true, true, true, false};
    // The trace list is cut at each comma and gaps count as entries, so "a,,b" gives three.
    // Repeated names collapse in the set: ",a,a" gives two. A trace list is enough to enable the
    // verbose file even with no severities, and suppressing standard output does not affect that
    // file.
    const std::vector<Case> cases{
        {true, false, "", {{}, {}, NO_PARTS, false}, {{}, {}, DEFAULT_PARTS, false}},
        {false, false, "", {{S::message}, {}, NO_PARTS, true}, {{}, {}, DEFAULT_PARTS, false}},
        {false, false, "a,,b", {{S::message}, {}, NO_PARTS, true}, {{}, {"a", "", "b"}, verbose_parts, true}},
        {true, false, ",a,a", {{}, {}, NO_PARTS, false}, {{}, {"", "a"}, verbose_parts, true}},
        {false, true, "",
         {{S::message}, {}, NO_PARTS, true},
         {{S::verbose, S::message, S::info, S::warning, S::error}, {}, verbose_parts, true}},
        {true, true, "custom",
         {{}, {}, NO_PARTS, false},
         {{S::verbose, S::message, S::info, S::warning, S::error}, {"custom"}, verbose_parts, true}},
    };
    for (const auto& c : cases) {
        // Names the failing combination, since the cases share one comparison.
        SCOPED_TRACE(c.custom_trace_list + (c.suppress_stdout ? " suppress" : "") + (c.verbose_logs ? " verbose" : ""));
        LoggerOptions expected = vexil_base();
        expected.sink(Loggers::std_out) = c.std_out;
        expected.sink(Loggers::verbose_file) = c.verbose_file;
        EXPECT_EQ(LoggerOptionsUtils::GetDefaultVexilLogOptions(c.suppress_stdout, c.verbose_logs, c.custom_trace_list),
                  expected);
    }
}

TEST(DefaultLogOptions, InitData) {
    const FormatterSettings parts{false, true, false, true, true};
    // Differs from `parts` in the first flag only. The two file sinks carry these settings
    // although they are disabled, so enabling one later gives the intended format.
    const FormatterSettings file_parts{true, true, false, true, true};
    LoggerOptions expected;
    expected.core_log_name = "core";
    expected.verbose_log_name = "core_verbose";
    expected.sink(Loggers::core_file) = {{}, {}, file_parts, false};
    expected.sink(Loggers::std_err) = {{S::error, S::warning}, {}, parts, true};
    expected.sink(Loggers::std_out) = {{S::info, S::message}, {}, parts, true};
    expected.sink(Loggers::verbose_file) = {{}, {}, file_parts, false};
    EXPECT_EQ(LoggerOptionsUtils::GetDefaultInitData(), expected);
}

}  // namespace
