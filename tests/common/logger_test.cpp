/*
 * Checks the logging front end and the editing of options without attaching the sinks of a
 * LoggerGroup. Statements run against a LogCapture, which turns each record into one text line, so
 * that channel, severity, function and message can be compared together. A statement has to pass
 * the severity mask, the core's switch and the core filter before its message is evaluated, and
 * the tests close these gates one at a time. The LoggerOptionsUtils tests at the end work on plain
 * option objects and do not touch the core.
 */
#include "common/logger.h"
#include "common/logger_utils.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using common::logging::LoggerOptions;
using common::logging::LoggerOptionsUtils;
using common::logging::Loggers;
using common::logging::attributes::SeverityLevel;
namespace detail = common::logging::detail;

// Every test leaves the core as it found it: no filter and every severity let through.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        boost::log::core::get()->reset_filter();
        detail::g_accepted_severities.store(~0U);
    }
};

TEST(SeverityLevel, TextsAndNames) {
    // The numbers are fixed on purpose: they serve as bit positions in the accepted-severities
    // mask, so renumbering the enumerators would change which bits are tested. Values past 5 have
    // no enumerator and come out as "unknown".
    const std::vector<std::pair<int, const char*>> cases{
        {0, "trace"}, {1, "verbose"}, {2, "message"}, {3, "info"},
        {4, "warning"}, {5, "error"}, {6, "unknown"}, {255, "unknown"},
    };
    for (const auto& [value, text] : cases) {
        const auto level = static_cast<SeverityLevel>(value);
        EXPECT_STREQ(common::logging::attributes::to_string(level), text) << value;
        // Only the six real levels can be looked up by their text; "unknown" is output only and is
        // rejected at the end.
        if (value <= 5) {
            EXPECT_EQ(common::logging::attributes::get_severity_by_name(text), level);
        }
    }
    // The capital E shows that the lookup is case-sensitive. The explicit try block is there to
    // compare the message, which EXPECT_THROW does not do.
    try {
        (void)common::logging::attributes::get_severity_by_name("Error");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unable to find severity for string: Error");
    }
    EXPECT_THROW((void)common::logging::attributes::get_severity_by_name("unknown"), std::runtime_error);
}

TEST_F(LoggerTest, EachChannelLoggerHasItsChannelAndDefaultSeverity) {
    // A captured line reads channel|severity|function|message. Plain BOOST_LOG supplies no
    // function, hence the empty third field in the expected lines.
    test_support::LogCapture capture;
    // Records opened without a severity take the logger's default.
    BOOST_LOG(common::logging::verbose::get()) << "a";
    BOOST_LOG(common::logging::info::get()) << "b";
    // The one channel whose name differs from its default severity: "custom" records are of
    // severity trace.
    BOOST_LOG(common::logging::custom::get()) << "c";
    BOOST_LOG(common::logging::error::get()) << "d";
    BOOST_LOG(common::logging::warning::get()) << "e";
    BOOST_LOG(common::logging::message::get()) << "f";
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "verbose|verbose||a", "info|info||b", "custom|trace||c",
                                   "error|error||d", "warning|warning||e", "message|message||f"}));
}

TEST_F(LoggerTest, StatementsCarrySeverityChannelAndCallingFunction) {
    test_support::LogCapture capture;
    SR_LOG_ERROR << "e" << 1;
    SR_LOG_WARNING << "w";
    SR_LOG_INFO << "i";
    SR_LOG_MESSAGE << "m";
    SR_LOG_VERBOSE << "v";
    SR_LOG_TRACE << "t";
    SR_LOG_AS(common::logging::info, SeverityLevel::info, "void ns::f(int)") << "explicit";
    // Must be read in the same function body as the statements above; inside a lambda or helper
    // the macro would give another text and the comparison would fail.
    const std::string function = BOOST_CURRENT_FUNCTION;
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "error|error|" + function + "|e1",
                                   "warning|warning|" + function + "|w",
                                   "info|info|" + function + "|i",
                                   "message|message|" + function + "|m",
                                   "verbose|verbose|" + function + "|v",
                                   "custom|trace|" + function + "|t",
                                   "info|info|void ns::f(int)|explicit",
                               }));
}

TEST_F(LoggerTest, RejectedStatementDoesNotEvaluateItsMessage) {
    test_support::LogCapture capture;
    std::atomic<int> filter_calls{0};
    // Besides rejecting each record, the filter counts its calls, which tells a record refused by
    // the core from one that never got that far.
    boost::log::core::get()->set_filter([&filter_calls](const boost::log::attribute_value_set&) {
        ++filter_calls;
        return false;
    });
    int evaluated = 0;
    auto text = [&evaluated] {
        ++evaluated;
        return "text";
    };

    // The core filter rejects the record.
    SR_LOG_ERROR << text();
    // The mask still lets each severity through here, so the statement did reach the filter.
    EXPECT_EQ(filter_calls.load(), 1);

    // Severities that no sink can accept stop before the core is consulted at all.
    detail::g_accepted_severities.store(1U << static_cast<unsigned>(SeverityLevel::error));
    // Error has the value 5, so only bit 5 (mask 32) is set; the bits for warning (4) and info (3)
    // are clear and both statements end before the filter is called.
    SR_LOG_WARNING << text();
    SR_LOG_INFO << text();
    EXPECT_EQ(filter_calls.load(), 1);

    // A disabled core opens no record either.
    boost::log::core::get()->reset_filter();
    // With the filter gone and the mask fully open again, the core's switch is the only thing left
    // that can stop the statement.
    detail::g_accepted_severities.store(~0U);
    boost::log::core::get()->set_logging_enabled(false);
    SR_LOG_ERROR << text();
    // TearDown does not restore this switch, so it has to be turned on again here or later tests
    // would capture nothing.
    boost::log::core::get()->set_logging_enabled(true);

    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(LoggerTest, ConcurrentFirstUseYieldsOneInstance) {
    constexpr int THREADS = 8;
    std::vector<const void*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // The index is captured by value because the loop variable goes on changing. Each thread
        // writes an element of its own in a vector that is already full size, so no lock is
        // needed, and the joins come before the first read.
        threads.emplace_back([&seen, i] { seen[i] = &common::logging::custom::get(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1U);
    EXPECT_EQ(seen[0], &common::logging::custom::get());
}

TEST(LoggerOptionsUtils, AddSeverityEnablesOnlySinksThatLackTheLevel) {
    LoggerOptions options;
    options.sink(Loggers::std_err).severities = {SeverityLevel::warning};  // present but disabled
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::warning, {Loggers::std_err, Loggers::std_out});
    // Standard output got the level from the call before, so repeating it must not add a second
    // entry.
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::warning, {Loggers::std_out});
    // The level was already listed, so the sink is left untouched and stays disabled; only a level
    // that is newly added switches a sink on.
    EXPECT_FALSE(options.sink(Loggers::std_err).enabled);
    EXPECT_EQ(options.sink(Loggers::std_err).severities, std::vector{SeverityLevel::warning});
    EXPECT_TRUE(options.sink(Loggers::std_out).enabled);
    EXPECT_EQ(options.sink(Loggers::std_out).severities, std::vector{SeverityLevel::warning});
    EXPECT_FALSE(options.sink(Loggers::core_file).enabled);
    EXPECT_FALSE(options.sink(Loggers::verbose_file).enabled);
}

TEST(LoggerOptionsUtils, RemovingTheLastInterestDisablesASink) {
    LoggerOptions options;
    for (auto which : {Loggers::core_file, Loggers::std_err, Loggers::std_out, Loggers::verbose_file}) {
        options.sink(which).enabled = true;
        options.sink(which).severities = {SeverityLevel::error};
    }
    // Error is listed twice to show that removal takes out each occurrence, leaving just info.
    options.sink(Loggers::std_out).severities = {SeverityLevel::error, SeverityLevel::info, SeverityLevel::error};
    options.sink(Loggers::verbose_file).custom_traces = {"custom"};

    // No selection means all four sinks.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::error, boost::none);
    EXPECT_FALSE(options.sink(Loggers::core_file).enabled);
    EXPECT_FALSE(options.sink(Loggers::std_err).enabled);
    EXPECT_TRUE(options.sink(Loggers::std_out).enabled);
    EXPECT_EQ(options.sink(Loggers::std_out).severities, std::vector{SeverityLevel::info});
    EXPECT_TRUE(options.sink(Loggers::verbose_file).enabled);  // still has a custom trace
    EXPECT_TRUE(options.sink(Loggers::verbose_file).severities.empty());

    // Verbose_file is not selected, so its trace stays and with it the sink.
    LoggerOptionsUtils::RemoveCustomTrace(options, "custom", std::vector{Loggers::std_out});
    EXPECT_TRUE(options.sink(Loggers::verbose_file).enabled);
    LoggerOptionsUtils::RemoveCustomTrace(options, "custom", boost::none);
    // The severities were emptied earlier, so losing the last trace leaves nothing to show and the
    // sink is disabled.
    EXPECT_FALSE(options.sink(Loggers::verbose_file).enabled);
    EXPECT_TRUE(options.sink(Loggers::std_out).enabled);
}

TEST(LoggerOptionsUtils, AddCustomTraceInsertsOnce) {
    LoggerOptions options;
    LoggerOptionsUtils::AddCustomTrace(options, "custom", {Loggers::verbose_file});
    LoggerOptionsUtils::AddCustomTrace(options, "custom", {Loggers::verbose_file});
    EXPECT_TRUE(options.sink(Loggers::verbose_file).enabled);
    EXPECT_EQ(options.sink(Loggers::verbose_file).custom_traces, std::unordered_set<std::string>{"custom"});

    // As with severities, a trace that is already listed does not switch a disabled sink back on.
    options.sink(Loggers::verbose_file).enabled = false;
    LoggerOptionsUtils::AddCustomTrace(options, "custom", {Loggers::verbose_file});
    EXPECT_FALSE(options.sink(Loggers::verbose_file).enabled);
}

}  // namespace
