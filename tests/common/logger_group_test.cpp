/*
 * Drives a LoggerGroup against the real Boost.Log core: options go in through SetLoggerOptions or
 * an edit call, SR_LOG statements are written, and the outcome is read back from captured standard
 * streams or from files in a temporary directory. Three states matter and can differ from one
 * another: the options the group stores, the sinks attached to the core, and the core's own filter
 * and on/off switch. The first half covers stream sinks and edits, the second file names,
 * permissions, appending and rotation. The core is shared by the whole process, so the tests
 * depend on the fixture's cleanup between them.
 */
#include "common/logger_group.h"
#include "common/logger.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using common::logging::LoggerGroup;
using common::logging::LoggerOptions;
using common::logging::Loggers;
using common::logging::SinkOptions;
using common::logging::attributes::SeverityLevel;
using S = SeverityLevel;
namespace fs = boost::filesystem;

// Each test uses a group of its own and leaves the core without sinks or filter.
class LoggerGroupTest : public ::testing::Test {
protected:
    // The switch and the severity mask are process-wide and outlive m_group, so they are put back
    // by hand. ~0U sets every bit of the mask, which lets statements of each severity reach the
    // core again; without it a later test could lose records before its own sinks see them.
    void TearDown() override {
        m_group.RemoveSinks();
        boost::log::core::get()->reset_filter();
        boost::log::core::get()->set_logging_enabled(true);
        common::logging::detail::g_accepted_severities.store(~0U);
    }

    // The initialiser is positional: severities, custom traces, five format parts, enabled flag.
    // With the five parts off a record is shown as its bare text plus a newline, which keeps the
    // expected output of the tests short.
    static SinkOptions message_only(std::vector<SeverityLevel> severities) {
        return {std::move(severities), {}, {false, false, false, false, false}, true};
    }

    LoggerGroup m_group;
};

TEST_F(LoggerGroupTest, NoEnabledSinkSwitchesTheCoreOff) {
    LoggerOptions options;
    options.sink(Loggers::std_err) = {{S::error}, {}, {}, false};
    // A copy is handed over because `options` is compared with the stored options below.
    m_group.SetLoggerOptions(LoggerOptions(options));
    EXPECT_FALSE(m_group.isLoggingActive());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    EXPECT_EQ(m_group.GetLoggerOptions(), options);
    int evaluated = 0;
    // The increment sits inside the streamed expression, so a count of 0 proves that the statement
    // was skipped as a whole and not merely that its output was discarded.
    SR_LOG_ERROR << ++evaluated;
    EXPECT_EQ(evaluated, 0);
}

TEST_F(LoggerGroupTest, StreamSinksShowTheirSeverities) {
    LoggerOptions options;
    // The two parts switched on here give the bracketed severity tag and the function name that
    // the expected text below carries.
    options.sink(Loggers::std_err) = {{S::warning, S::error}, {}, {false, true, false, true, false}, true};
    options.sink(Loggers::std_out) = message_only({S::message});
    m_group.SetLoggerOptions(std::move(options));
    EXPECT_TRUE(m_group.isLoggingActive());

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The signature is passed explicitly so that the expected text does not depend on the
    // compiler. Return type and parameter list are cut off on output: "void ns::C::f(int)" is
    // shown as "ns::C::f".
    SR_LOG_AS(common::logging::error, S::error, "void ns::C::f(int)") << "e";
    SR_LOG_AS(common::logging::warning, S::warning, "int ns::g()") << "w";
    SR_LOG_MESSAGE << "m";
    // Neither sink lists info, verbose or trace, so these three statements must leave no text in
    // either stream.
    SR_LOG_INFO << "i";
    SR_LOG_VERBOSE << "v";
    SR_LOG_TRACE << "t";
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[kvr/error] ns::C::f: e\n[kvr/warning] ns::g: w\n");
    EXPECT_EQ(out, "m\n");
}

TEST_F(LoggerGroupTest, EditsReplaceFiltersButNeverRemoveSinks) {
    LoggerOptions options;
    options.sink(Loggers::std_err) = message_only({S::error});
    options.sink(Loggers::std_out) = message_only({});
    // Disabled from the start, so SetLoggerOptions attaches no standard output sink; the
    // AddSeverity call further down then has to create one.
    options.sink(Loggers::std_out).enabled = false;
    m_group.SetLoggerOptions(std::move(options));

    // The standard error sink loses its last severity: disabled in the options, still attached
    // with its old filter, while the core filter and switch drop everything.
    m_group.RemoveSeverity(S::error, boost::none);
    EXPECT_FALSE(m_group.GetLoggerOptions().sink(Loggers::std_err).enabled);
    EXPECT_FALSE(m_group.isLoggingActive());
    ::testing::internal::CaptureStderr();
    // The attached standard error sink would still accept this record through its old filter, so
    // empty output shows that the core stops it first.
    SR_LOG_ERROR << "dropped";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Standard output is created by the edit; standard error still shows error through its old
    // filter once the core lets error through again.
    m_group.AddSeverity(S::info, {Loggers::std_out});
    // Standard error is not selected here and stays disabled in the options, yet the "e" expected
    // from it below comes from the sink that was never detached.
    m_group.AddSeverity(S::error, {Loggers::std_out});
    EXPECT_TRUE(m_group.isLoggingActive());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    SR_LOG_INFO << "i";
    SR_LOG_ERROR << "e";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "i\ne\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "e\n");
}

TEST_F(LoggerGroupTest, CustomTracesReachOnlyTheSinkThatListsThem) {
    LoggerOptions options;
    // Listing trace as a severity does not open the core for trace records by itself: the first
    // trace statement below is dropped although this sink would take it.
    options.sink(Loggers::std_err) = message_only({S::error, S::trace});
    options.sink(Loggers::std_out) = message_only({S::info});
    m_group.SetLoggerOptions(std::move(options));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    SR_LOG_TRACE << "dropped by the core";
    // SR_LOG_TRACE writes to the channel named "custom", so this name is what lets the next trace
    // record pass.
    m_group.AddCustomTrace("custom", {Loggers::std_out});
    SR_LOG_TRACE << "t";
    SR_LOG_ERROR << "e";
    SR_LOG_INFO << "i";
    // Standard error lists trace without custom traces, so it shows what the core lets through.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "t\ni\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "t\ne\n");
}

TEST_F(LoggerGroupTest, WrongSinkSelectorIsLoggedAndIgnored) {
    LoggerOptions options;
    options.sink(Loggers::std_err) = {{S::error}, {}, {false, true, false, true, false}, true};
    m_group.SetLoggerOptions(std::move(options));
    // Taken after the options are applied, so the final comparison shows that none of the three
    // rejected calls below changed the stored options.
    const LoggerOptions before = m_group.GetLoggerOptions();
    ::testing::internal::CaptureStderr();
    // Each call names a sink of the other kind: a stream for the file update, then the two files
    // for the stream update. The complaint is itself logged as an error, which is why standard
    // error must be enabled with severity and function name shown.
    m_group.updateFileSink(Loggers::std_err, {}, "x", message_only({S::info}));
    m_group.updateStreamSink(Loggers::core_file, message_only({S::info}));
    m_group.updateStreamSink(Loggers::verbose_file, message_only({S::info}));
    // Had one of the rejected updates been applied to the core or to standard error, info could
    // now get through and add a line to the captured text.
    SR_LOG_INFO << "still filtered";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[kvr/error] common::logging::LoggerGroup::updateFileSink: "
              "Failed to update file sink - received wrong logger type\n"
              "[kvr/error] common::logging::LoggerGroup::updateStreamSink: "
              "Failed to update file sink - received wrong logger type\n"
              "[kvr/error] common::logging::LoggerGroup::updateStreamSink: "
              "Failed to update file sink - received wrong logger type\n");
    EXPECT_EQ(m_group.GetLoggerOptions(), before);
}

TEST_F(LoggerGroupTest, RemoveSinksSilencesEverything) {
    LoggerOptions options;
    options.sink(Loggers::std_err) = message_only({S::error, S::warning});
    m_group.SetLoggerOptions(std::move(options));
    // TearDown calls RemoveSinks once more, so the function has to cope with a group that has no
    // sinks left.
    m_group.RemoveSinks();
    EXPECT_FALSE(m_group.isLoggingActive());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    int evaluated = 0;
    SR_LOG_ERROR << ++evaluated;
    SR_LOG_WARNING << ++evaluated;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(evaluated, 0);
}

}  // namespace

namespace {

using test_support::files_in;
using test_support::read_file;
using test_support::TempDir;

// Same settings as message_only, but as a free function: core_file_of_errors is not a member of
// the fixture and cannot reach its protected helper.
SinkOptions file_sink(std::vector<SeverityLevel> severities) {
    return {std::move(severities), {}, {false, false, false, false, false}, true};
}

// Only a core log file named "core" in `directory`, showing errors.
LoggerOptions core_file_of_errors(const fs::path& directory) {
    LoggerOptions options;
    options.log_directory = directory;
    options.core_log_name = "core";
    options.sink(Loggers::core_file) = file_sink({S::error});
    return options;
}

// "<name>_log-" + the local time of the given moment + ".log".
std::string log_file_name(const std::string& name, std::time_t when) {
    // localtime_r fills a caller-owned struct, and the stamp takes 19 characters plus the
    // terminator (10 for the date, 1 for the underscore, 8 for the time), which fits the 32-byte
    // buffer. The format has to match the one the sink uses, since the tests below create files
    // under the names it is about to choose.
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
    return name + "_log-" + stamp + ".log";
}

TEST_F(LoggerGroupTest, FileNamesKeepPercentSignsOfDirectoryAndName) {
    TempDir temp;
    LoggerOptions options;
    // Sequences such as %b and %Y are also time placeholders in file name patterns. If the
    // directory or the names went into such a pattern unescaped, "v%Y" would come out as "v"
    // followed by the year.
    options.log_directory = temp.path() / "run%1";
    options.core_log_name = "a%b";
    options.verbose_log_name = "v%Y";
    options.sink(Loggers::core_file) = file_sink({S::error});
    options.sink(Loggers::verbose_file) = file_sink({S::info});
    m_group.SetLoggerOptions(std::move(options));
    EXPECT_TRUE(fs::is_directory(temp.path() / "run%1"));  // made by SetLoggerOptions
    SR_LOG_ERROR << "to core";
    SR_LOG_INFO << "to verbose";

    // The indexes used below rely on files_in returning the name starting with "a" before the one
    // starting with "v".
    const auto files = files_in(temp.path() / "run%1");
    ASSERT_EQ(files.size(), 2U);
    const std::regex core_name(R"(a%b_log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");
    const std::regex verbose_name(R"(v%Y_log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)");
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), core_name)) << files[0];
    EXPECT_TRUE(std::regex_match(files[1].filename().string(), verbose_name)) << files[1];
    EXPECT_EQ(read_file(files[0]), "to core\n");
    EXPECT_EQ(read_file(files[1]), "to verbose\n");
}

TEST_F(LoggerGroupTest, ExistingLogFilesAreAppendedToNotTruncated) {
    TempDir temp;
    // Files that another process (or an earlier rotation) opened under the names this sink may
    // pick within the next seconds.
    const std::time_t now = std::time(nullptr);
    std::set<std::string> names;
    // Covers 31 seconds, from one before `now` to 29 after it, so the sink still meets a prepared
    // name if the run is slow. The set merges names that occur twice when the local clock is set
    // back.
    for (int second = -1; second < 30; ++second) {
        names.insert(log_file_name("core", now + second));
    }
    for (const auto& name : names) {
        std::ofstream(temp.path() / name) << "kept\n";
    }
    m_group.SetLoggerOptions(core_file_of_errors(temp.path()));
    SR_LOG_ERROR << "new";

    int appended = 0;
    for (const auto& file : files_in(temp.path())) {
        const std::string text = read_file(file);
        // A truncated file would lose this prefix, and a file newly made under some other name
        // would never have had it.
        EXPECT_EQ(text.substr(0, 5), "kept\n") << file;
        appended += text == "kept\nnew\n" ? 1 : 0;
    }
    // Exactly one file may have grown: 0 would mean that the record was lost or went elsewhere, 2
    // that it was written twice.
    EXPECT_EQ(appended, 1);
}

TEST_F(LoggerGroupTest, LinksPlantedAtComingNamesAreRefused) {
    TempDir temp;
    TempDir elsewhere;
    // The target lives in a second directory so that it cannot show up in the listing of the log
    // directory at the end.
    const fs::path target = elsewhere.path() / "target";
    std::ofstream(target.string()) << "target\n";
    const std::time_t now = std::time(nullptr);
    for (int second = -1; second < 30; ++second) {
        boost::system::error_code exists;  // two seconds may give one name around a clock change
        fs::create_symlink(target, temp.path() / log_file_name("core", now + second), exists);
    }
    m_group.SetLoggerOptions(core_file_of_errors(temp.path()));
    SR_LOG_ERROR << "dropped";

    EXPECT_EQ(read_file(target), "target\n");
    // The planted links are still in the directory, so this counts on files_in leaving links out.
    // A regular file here would mean that the sink had switched to another name.
    EXPECT_TRUE(files_in(temp.path()).empty());
}

TEST_F(LoggerGroupTest, NewLogFilesAreOwnerOnly) {
    TempDir temp;
    m_group.SetLoggerOptions(core_file_of_errors(temp.path()));
    SR_LOG_ERROR << "private";

    const auto files = files_in(temp.path());
    ASSERT_EQ(files.size(), 1U);
    // Compared for equality, so a missing owner bit fails just as an extra group or other bit
    // does.
    EXPECT_EQ(fs::status(files[0]).permissions(), fs::owner_read | fs::owner_write);
    EXPECT_EQ(read_file(files[0]), "private\n");
}

TEST_F(LoggerGroupTest, RotationLosesNoRecord) {
    TempDir temp;
    m_group.SetLoggerOptions(core_file_of_errors(temp.path()));

    // Records of 1 KiB: over two rotation sizes, most likely within one second.
    const std::string padding(1000, 'x');
    // A line holds 1000 padding characters, a space, the index and a newline: 1003 bytes for
    // record 0 and 1007 for record 10999, about 11 million bytes in total.
    constexpr int RECORDS = 11000;
    for (int i = 0; i < RECORDS; ++i) {
        SR_LOG_ERROR << padding << ' ' << i;
    }
    std::string all;
    const auto files = files_in(temp.path());
    for (const auto& file : files) {
        // Joining works for however many files rotation left behind, provided that files_in lists
        // them in the order they were written.
        all += read_file(file);
    }
    std::istringstream lines(all);
    int expected = 0;
    for (std::string line; std::getline(lines, line); ++expected) {
        // The running index exposes a lost, repeated or reordered record at the first line that
        // differs. ASSERT stops there, since every later line would fail too.
        ASSERT_EQ(line, padding + ' ' + std::to_string(expected));
    }
    // The loop cannot notice records missing at the end; only this count does.
    EXPECT_EQ(expected, RECORDS);
}

TEST_F(LoggerGroupTest, LogDirectoryIsCreatedOnlyWhenMissing) {
    TempDir temp;
    const fs::path regular = temp.path() / "file";
    std::ofstream(regular.string()) << "content";
    LoggerOptions options = core_file_of_errors(regular);
    // The path exists, though not as a directory, so no attempt is made to create it and no
    // exception is thrown. Its content must survive as well.
    EXPECT_NO_THROW(m_group.SetLoggerOptions(LoggerOptions(options)));
    EXPECT_EQ(read_file(regular), "content");

    // Below a regular file no directory can be made: the error leaves SetLoggerOptions with the
    // new options and sinks in place and the core switch as it was.
    boost::log::core::get()->set_logging_enabled(false);
    // A copy of the options was passed above, so this object is still intact and can be changed
    // for the second attempt.
    options.log_directory = regular / "sub";
    EXPECT_THROW(m_group.SetLoggerOptions(LoggerOptions(options)), fs::filesystem_error);
    EXPECT_EQ(m_group.GetLoggerOptions(), options);
    EXPECT_TRUE(m_group.isLoggingActive());
    // The switch was turned off beforehand so that "unchanged" can be told from "switched on by
    // the call", which the active state reported above would otherwise lead one to expect.
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
}

}  // namespace
