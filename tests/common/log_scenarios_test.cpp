/*
 * Runs each logging scenario as a separate child process and checks what it leaves behind: exit
 * status, both standard streams and log files. A new process is needed because the logging set-up
 * is process-wide and only the first default one takes effect. run_scenario starts the child in a
 * temporary directory. Tests that look at files pass in their own directory, so that it still
 * exists after the child has ended.
 */
#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using test_support::ChildResult;
using test_support::TempDir;

ChildResult run_scenario(const std::string& scenario, const TempDir& working_directory) {
    return test_support::run_child(COMMON_LOG_SCENARIOS, {scenario}, working_directory.path());
}

ChildResult run_scenario(const std::string& scenario) {
    // This directory is removed on return, so this overload suits scenarios whose files are not
    // examined.
    const TempDir working_directory;
    return run_scenario(scenario, working_directory);
}

TEST(LogScenarios, DefaultRoutingSendsWarningAndErrorToStderrAndMessageToStdout) {
    const ChildResult result = run_scenario("default_routing");
    // Stops here on a bad exit, because the output comparisons would only repeat the failure.
    ASSERT_TRUE(result.exited_with(0)) << result.status << result.err;
    EXPECT_EQ(result.out, "message\n");
    // The violation's message starts with a line break, so its first line ends right after the
    // function name and colon. Trace, verbose and info appear on neither stream.
    EXPECT_EQ(result.err,
              "[kvr/warning] {anonymous}::log_every_channel: warning\n"
              "[kvr/error] {anonymous}::log_every_channel: error\n"
              "[kvr/error] {anonymous}::ContractViolationHandler::handle_violation: \n"
              "Contract violation. Checked.\n"
              "tests/common/log_scenarios_main:12 \"1 > 2\"\n");
}

TEST(LogScenarios, ConcurrentCallersReturnOnlyOnceTheDefaultsApply) {
    const ChildResult result = run_scenario("concurrent_default");
    ASSERT_TRUE(result.exited_with(0)) << result.status << result.err;
    // A record logged before the set-up applied would go to Boost's default sink, which writes to
    // standard output, so this must be empty.
    EXPECT_EQ(result.out, "");
    // The threads finish in any order, so the lines are compared as a set.
    std::set<std::string> lines;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        lines.insert(line);
    }
    std::set<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        expected.insert("[kvr/warning] f: thread " + std::to_string(i));
    }
    EXPECT_EQ(lines, expected);
}

TEST(LogScenarios, RecordsBeforeTheFirstSetUpGoToBoostsDefaultSink) {
    const ChildResult result = run_scenario("before_setup");
    ASSERT_TRUE(result.exited_with(0)) << result.status << result.err;
    // Boost's default layout has time, thread id and severity in brackets. Time and id change from
    // run to run, so only their shape is matched.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(\[[^\]]+\] \[0x[0-9a-f]+\] \[[a-z]+\] +early\n)")))
        << result.out;
    EXPECT_EQ(result.err, "[kvr/error] {anonymous}::before_setup: late\n");
}

TEST(LogScenarios, OnlyTheFirstDefaultSetUpTakesEffect) {
    const ChildResult second = run_scenario("second_default_is_noop");
    ASSERT_TRUE(second.exited_with(0)) << second.status << second.err;
    // The default routing does not send info to standard error, so this line proves that the added
    // severity survived.
    EXPECT_EQ(second.err, "[kvr/info] {anonymous}::second_default_is_noop: kept\n");

    const ChildResult disabled = run_scenario("disable_then_default");
    ASSERT_TRUE(disabled.exited_with(0)) << disabled.status << disabled.err;
    EXPECT_EQ(disabled.out, "");
    EXPECT_EQ(disabled.err, "[kvr/error] {anonymous}::disable_then_default: on\n");
}

TEST(LogScenarios, VexilSetUpWithoutDirectoryWritesTheCoreLogHere) {
    const TempDir here;
    const ChildResult result = run_scenario("vexil_then_default", here);
    ASSERT_TRUE(result.exited_with(0)) << result.status << result.err;
    EXPECT_EQ(result.out, "");  // standard output suppressed, and the default set-up did nothing
    EXPECT_EQ(result.err,
              "[kvr/warning] {anonymous}::log_every_channel: warning\n"
              "[kvr/error] {anonymous}::log_every_channel: error\n");
    const auto files = test_support::files_in(here.path());
    // With an empty name prefix the file name begins with "_log-", and no second file for verbose
    // records is created.
    ASSERT_EQ(files.size(), 1U);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(_log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
        << files[0];
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
    // The core log holds message, info, warning and error in the order they were sent, without
    // trace or verbose and without function names.
    EXPECT_TRUE(std::regex_match(test_support::read_file(files[0]),
                                 std::regex(stamp + R"(\[kvr/message\] message\n)" + stamp + R"(\[kvr/info\] info\n)" +
                                            stamp + R"(\[kvr/warning\] warning\n)" + stamp +
                                            R"(\[kvr/error\] error\n)")))
        << test_support::read_file(files[0]);
}

TEST(LogScenarios, ProcessExitsCleanlyWhileThreadsStillLog) {
    const TempDir here;
    const ChildResult result = run_scenario("exit_with_sinks", here);
    // A crash during shutdown, while the detached thread is still logging, would show up here as a
    // different status.
    ASSERT_TRUE(result.exited_with(0)) << result.status << result.err;
    // Every task queued on the static worker ran while it was destroyed, and was logged.
    const auto files = test_support::files_in(here.path() / "logs");
    // The first entry is read as the core log, so the check relies on files_in listing "core"
    // before "verbose".
    ASSERT_EQ(files.size(), 2U);
    const std::string core_log = test_support::read_file(files[0]);
    for (int i = 0; i < 100; ++i) {
        EXPECT_NE(core_log.find("[kvr/info] late task " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    // This record is sent as main's last step, and it must still reach standard output.
    EXPECT_NE(result.out.find("main returns\n"), std::string::npos);
}

}  // namespace
