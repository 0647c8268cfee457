/*
 * Follows trace lines from a domain, named after a C++ type, to where they end up: a custom
 * writer, stderr, the logging core or numbered files. Tests in the main process install a
 * collector, enable some domains, write through them and compare the collected lines. Tests that
 * set environment variables, call initialise or write files run in a process of their own, because
 * that state is process-wide and a domain's context is resolved once. There tracing::flush() comes
 * before files or the captured log are read for trace lines.
 */
#include "common/active_trace_context.h"
#include "common/trace.h"
#include "common/trace_configuration.h"
#include "common/trace_context_builder.h"
#include "common/trace_testability.h"

#include "child_process.h"
#include "temp_dir.h"
#include "trace_test_support.h"

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace trace_lines {
// These types carry no data; their qualified names are the domain names. Since a context is
// resolved once per process, a type keeps one role in the main process: Traced is enabled wherever
// it writes there, Silent never is.
struct Traced {};
struct Silent {};
struct AlsoSilent {};
// Its twin, hftrace::trace_lines::Hot, is enabled while the plain domain stays off, which shows
// that the two are switched separately.
struct Hot {};
struct Threads {};
class Helped {};
template <typename T>
struct Box {};
}  // namespace trace_lines

namespace files {
struct Writer {};
struct Quiet {};
struct Roll {};
}  // namespace files

namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;

template <typename T>
using Domain = tracing::TraceDomain<T>;

// Turns literals into std::string objects so that an expected list can be compared directly with
// the collected lines.
std::vector<std::string> strings(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// A scratch folder, removed with the object.
class TempFolder {
public:
    std::string path() const { return m_dir.path().string(); }

private:
    test_support::TempDir m_dir;
};

// Trace file names in a folder, by file number.
std::map<int, fs::path> trace_files(const std::string& folder, const std::string& series_regex) {
    // Group 1 is the date and group 2 the file number, so a name ending in "_0.trace" is filed
    // under 0. series_regex is spliced in unescaped and must not contain a capturing group, or
    // match[2] would no longer be the number.
    const std::regex name(series_regex + R"(_(\d{4}-\d\d-\d\d)_T\d\d-\d\d-\d\d_(\d+)\.trace)");
    // Ordered by number rather than by name, so walking the map follows the order of writing even
    // past 9, where "_10" would sort before "_2".
    std::map<int, fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string file_name = entry.path().filename().string();
        std::smatch match;
        EXPECT_TRUE(std::regex_match(file_name, match, name)) << file_name;
        // A name that does not fit has already failed the test; skipping it keeps std::stoi from
        // being given an empty group.
        if (!match.empty()) {
            files[std::stoi(match[2])] = entry.path();
        }
    }
    return files;
}

// Lines come back without their newline, so a caller that works out sizes has to add one byte per
// line. A file that cannot be opened gives an empty list.
std::vector<std::string> file_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Records of the logging core, as "<message>" lines.
class CapturedLog {
public:
    CapturedLog() {
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        // The empty deleter is needed because m_text is a member of this object, and the shared
        // pointer must not delete it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&m_text, [](std::ostream*) {}));
        backend->auto_flush(true);
        // A synchronous sink writes in the thread that logs, so a record logged directly is in
        // text() as soon as the logging call returns.
        m_sink = boost::make_shared<Sink>(backend);
        boost::log::core::get()->add_sink(m_sink);
    }
    // The logging core holds its own reference to the sink. Taking it out here, before the members
    // are destroyed, keeps later records from being written to a stream that is gone.
    ~CapturedLog() { boost::log::core::get()->remove_sink(m_sink); }
    std::string text() const { return m_text.str(); }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    // Declared before m_sink and so destroyed after it, since the sink's backend points at this
    // stream.
    std::ostringstream m_text;
    boost::shared_ptr<Sink> m_sink;
};

TEST(TraceDomain, NamesComeFromTheClass) {
    EXPECT_EQ(tracing::details::trace_domain_name(typeid(trace_lines::Traced)), "trace_lines::Traced");
    EXPECT_EQ(tracing::details::trace_domain_name(typeid(trace_lines::Helped)), "trace_lines::Helped");
    // Template arguments are written with their namespace as well.
    EXPECT_EQ(tracing::details::trace_domain_name(typeid(trace_lines::Box<trace_lines::Hot>)),
              "trace_lines::Box<trace_lines::Hot>");
    EXPECT_EQ(tracing::details::trace_domain_name(typeid(int)), "int");
}

TEST(CreateTimestamp, MillisecondsWithThreeDigits) {
    using std::chrono::nanoseconds;
    // Nanoseconds are cut to whole microseconds, not rounded: 123456789 becomes 123456
    // microseconds, printed as "123.456ms ", and 999 becomes "0.000ms ". The fraction is padded to
    // three digits, and a negative time has one sign in front. The trailing blank is part of the
    // result and shows up again in the timed lines tested below.
    const std::pair<nanoseconds, const char*> cases[] = {
        {nanoseconds(123456789), "123.456ms "}, {nanoseconds(1544000), "1.544ms "}, {nanoseconds(5000000), "5.000ms "},
        {nanoseconds(999), "0.000ms "},         {nanoseconds(0), "0.000ms "},       {nanoseconds(-1544000), "-1.544ms "},
        {nanoseconds(1702650000123456789), "1702650000123.456ms "},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(tracing::create_timestamp(time), text) << time.count();
    }
    std::ostringstream id;
    id << "thread:" << std::this_thread::get_id();
    EXPECT_EQ(tracing::current_thread_id(), id.str());
}

// Sends the listed domains to a fresh collector.
trace_test::LineCollector collect_domains(const std::string& list) {
    // Callers read through the returned object the lines sent to a writer that was taken from it
    // before the return.
    trace_test::LineCollector collector;
    tracing::testability::set_custom_trace_writer(collector.writer());
    // The list replaces the lookup rules of earlier tests, so domains they enabled are no longer
    // listed.
    tracing::testability::set_enabled_trace_domains(list);
    return collector;
}

TEST(ScopedTrace, LinesOfAnEnabledDomain) {
    auto collector = collect_domains("trace_lines::Traced");
    int evaluated = 0;
    {
        // The object writes ENTER when made and LEAVE when destroyed. The inner block ends its
        // life before the lines are compared; otherwise LEAVE would be missing.
        auto trace = Domain<trace_lines::Traced>::create_trace("run");
        trace.message("hello");
        trace.message(std::function<std::string()>([&] {
            ++evaluated;
            return std::string("lazy");
        }));
        // This trace was made without timing, so even a timed message is written as bare text.
        trace.timed_message("plain");
        // Needs no Trace object: it writes one line under its own function name, in between the
        // lines of the open scope and without ENTER or LEAVE.
        Domain<trace_lines::Traced>::write_trace("other", "outside");
    }
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(collector.lines(), strings({
                                     "trace_lines::Traced::run [ENTER] ",
                                     "trace_lines::Traced::run [TRACE]  hello",
                                     "trace_lines::Traced::run [TRACE]  lazy",
                                     "trace_lines::Traced::run [TRACE]  plain",
                                     "trace_lines::Traced::other [TRACE]  outside",
                                     "trace_lines::Traced::run [LEAVE] ",
                                 }));

    collector.clear();
    {
        // The third argument turns timing on. Timed messages and the LEAVE line then end with an
        // elapsed time, while ENTER stays bare.
        tracing::Trace timed(Domain<trace_lines::Traced>::get_trace_context(), "timed", true);
        timed.timed_message("step");
    }
    const auto lines = collector.lines();
    // An assertion that stops the test, because the checks below index the lines.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "trace_lines::Traced::timed [ENTER] ");
    // The elapsed time differs from run to run, so its form is checked instead of its value,
    // including the blank that ends a timestamp.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(trace_lines::Traced::timed \[TRACE\]  step \d+\.\d{3}ms )")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(trace_lines::Traced::timed \[LEAVE\]  \d+\.\d{3}ms )")))
        << lines[2];
}

TEST(ScopedTrace, DisabledDomainsWriteAndEvaluateNothing) {
    auto collector = collect_domains("trace_lines::Traced, hftrace::trace_lines::Hot");
    const auto silent = Domain<trace_lines::Silent>::get_trace_context();
    EXPECT_FALSE(silent->is_active());
    // One shared context serves every disabled domain.
    EXPECT_EQ(silent, Domain<trace_lines::AlsoSilent>::get_trace_context());
    // Enabling Traced does not enable its twin, which therefore gets the same shared inactive
    // context.
    EXPECT_EQ(silent, Domain<trace_lines::Traced>::get_hftrace_context());
    int evaluated = 0;
    // Counts its calls. Building a message text may be costly, so a disabled domain must not call
    // the function at all, whether through a scope, a timed scope, a twin or a single write.
    const std::function<std::string()> lazy = [&] {
        ++evaluated;
        return std::string("text");
    };
    {
        auto trace = Domain<trace_lines::Silent>::create_trace(std::string("run"));
        trace.message(lazy);
        trace.timed_message("x");
        tracing::Trace timed(silent, "timed", true);
        timed.message(lazy);
        auto twin = Domain<trace_lines::Traced>::create_hftrace("hot");
        twin.message(lazy);
        Domain<trace_lines::Traced>::write_hftrace("hot", lazy);
        // Hot is listed with the hftrace prefix alone, so its plain domain drops this line.
        Domain<trace_lines::Hot>::write_trace("cold", "not written");
    }
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(collector.lines().empty());

    // Only the twin of Hot is enabled, by its exact name.
    Domain<trace_lines::Hot>::write_hftrace("hot", lazy);
    { auto twin = Domain<trace_lines::Hot>::create_hftrace("scope"); }
    // The single call comes from write_hftrace on the enabled twin just above; the disabled
    // domains added none.
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(collector.lines(), strings({
                                     "hftrace::trace_lines::Hot::hot [TRACE]  text",
                                     "hftrace::trace_lines::Hot::scope [ENTER] ",
                                     "hftrace::trace_lines::Hot::scope [LEAVE] ",
                                 }));
}

TEST(ScopedTrace, HelperTracesInItsTypesDomain) {
    auto collector = collect_domains("trace_lines::Helped");
    {
        auto trace = tracing::TraceDomainHelper<trace_lines::Helped>::create_trace("query");
        tracing::TraceDomainHelper<trace_lines::Helped>::write_trace("query", "sent");
        // The list names the plain domain alone, so this twin is inactive and leaves no ENTER or
        // LEAVE in the expected lines.
        auto twin = tracing::TraceDomainHelper<trace_lines::Helped>::create_hftrace("hot");
    }
    EXPECT_EQ(collector.lines(), strings({
                                     "trace_lines::Helped::query [ENTER] ",
                                     "trace_lines::Helped::query [TRACE]  sent",
                                     "trace_lines::Helped::query [LEAVE] ",
                                 }));
}

TEST(ScopedTrace, LinesFromManyThreadsKeepTheirOrderPerThread) {
    auto collector = collect_domains("trace_lines::Threads");
    constexpr int threads = 4;
    constexpr int lines_per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is copied into the thread; a reference would see the loop change the variable while
        // the thread runs.
        workers.emplace_back([t] {
            for (int i = 0; i < lines_per_thread; ++i) {
                // Thread and position are encoded in the line: thread 2 at step 17 gives
                // "trace_lines::Threads::t2 [TRACE]  17".
                Domain<trace_lines::Threads>::write_trace("t" + std::to_string(t), std::to_string(i));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // For each thread, the number its next line has to carry.
    std::vector<int> next(threads, 0);
    const auto lines = collector.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * lines_per_thread));
    for (const auto& line : lines) {
        // Reads one digit after the "t", so the test holds for at most ten threads.
        const int t = line[std::string("trace_lines::Threads::t").size()] - '0';
        // Threads may interleave freely, but a line lost, repeated or out of order within a thread
        // no longer matches that thread's counter.
        EXPECT_EQ(line, "trace_lines::Threads::t" + std::to_string(t) + " [TRACE]  " + std::to_string(next[t]++));
    }
}

TEST(TraceOutput, ModesReachTheirWriters) {
    auto collector = collect_domains("");
    auto& output = tracing::ActiveTraceContext::instance();
    // Posts straight to the output, past domain lookup. Of these four modes only custom reaches
    // the collector, hence the lone "mode 6", the number of that enumerator; the others leave
    // nothing there.
    for (const auto mode : {TraceMode::none, TraceMode::win_dbg_out, TraceMode::exclude, TraceMode::custom}) {
        output.post_message(mode, output.decorate_output(output.m_message_tag, "a::b",
                                                         "mode " + std::to_string(static_cast<int>(mode))));
    }
    output.post_message(TraceMode::custom, output.decorate_output(output.m_exit_tag, "a::b", "0.001ms "));
    EXPECT_EQ(collector.lines(), strings({"a::b [TRACE]  mode 6", "a::b [LEAVE]  0.001ms "}));

    // The pattern is matched against what the process writes to stderr. Lines there carry the
    // thread id, which the collector's lines do not.
    trace_test::in_own_process(
        [] {
            tracing::testability::set_enabled_trace_domains("");
            std::istringstream config("trace_lines::Traced stderr");
            tracing::testability::configure_trace_domains(config);
            Domain<trace_lines::Traced>::write_trace("fn", "to stderr");
            tracing::flush();
        },
        R"(thread:[0-9]+ trace_lines::Traced::fn \[TRACE\]  to stderr)");
}

TEST(VerboseLogTraces, NeedAnOpenVerboseChannelAtResolution) {
    // Local types whose contexts are still unresolved when the test begins, so the state of the
    // logging core at first use decides the outcome.
    struct Early {};
    struct Late {};
    trace_test::in_own_process([] {
        CapturedLog log;
        tracing::testability::set_default_trace_mode(TraceMode::verbose_log);
        tracing::testability::set_enabled_trace_domains("*");
        boost::log::core::get()->set_logging_enabled(false);
        EXPECT_FALSE(Domain<Early>::get_trace_context()->is_active());
        boost::log::core::get()->set_logging_enabled(true);
        // Resolved once: a later change of the logging core does not enable it.
        EXPECT_FALSE(Domain<Early>::get_trace_context()->is_active());
        // Late is first resolved after logging was switched back on, so it becomes active where
        // Early did not.
        ASSERT_TRUE(Domain<Late>::get_trace_context()->is_active());
        Domain<Late>::write_trace("fn", "to the log");
        tracing::flush();
        // The name of a local type includes its enclosing function, so the search starts at
        // "::Late".
        EXPECT_NE(log.text().find("::Late::fn [TRACE]  to the log"), std::string::npos) << log.text();
    });
}

TEST(TraceFiles, EnvironmentFolderAndBuilderSettings) {
    trace_test::in_own_process([] {
        // Both folders exist and both are offered; the checks at the end show that the one from
        // the environment is used.
        TempFolder env_folder;
        TempFolder given_folder;
        setenv("KVR_BASECALL_TRACE_FOLDER", env_folder.path().c_str(), 1);
        unsetenv("KVR_BASECALL_TRACE_CONFIG");
        const std::string domains = given_folder.path() + "/domains.cfg";
        // files::Quiet has no mode word and so shows which default was in force when the file was
        // read.
        std::ofstream(domains) << "files::Writer trace_file\nfiles::Quiet\n";

        trace_test::LineCollector collector;
        tracing::testability::set_custom_trace_writer(collector.writer());
        // The file name below carries client_1, so none of the three later ids, with a blank, a
        // slash or a negative number, takes its place. The domains file must be complete by now,
        // because initialise reads it.
        tracing::context()
            .using_trace_output_folder(given_folder.path())
            .with_trace_file_unique_id("client_1")
            .with_trace_file_unique_id("client 1")
            .with_trace_file_unique_id("a/b")
            .with_trace_file_unique_id(-1)
            .with_trace_domains_file(domains)
            .initialise();
        auto& configuration = tracing::TraceConfiguration::instance();
        // initialise puts the default mode back to the verbose log, before it reads the file.
        EXPECT_EQ(configuration.default_mode(), TraceMode::verbose_log);
        EXPECT_EQ(configuration.get_domain_trace_mode("files::Writer"), TraceMode::trace_file);
        EXPECT_EQ(configuration.get_domain_trace_mode("files::Quiet"), TraceMode::verbose_log);

        // A second initialise changes nothing.
        tracing::context().with_trace_file_unique_id("other").using_trace_output_folder("/tmp").initialise();
        { auto trace = Domain<files::Writer>::create_trace("write"); }
        // Pending lines have to be written out before the files are examined.
        tracing::flush();

        const auto written = trace_files(env_folder.path(), "common_tests_client_1");
        ASSERT_EQ(written.size(), 1U);
        ASSERT_EQ(written.begin()->first, 0);
        const auto lines = file_lines(written.begin()->second);
        ASSERT_EQ(lines.size(), 2U);
        // A file line starts with timestamp and thread id. Two blanks follow "ms": the one that
        // ends the timestamp and a separator.
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d+\.\d{3}ms  thread:\d+ files::Writer::write \[ENTER\] )")))
            << lines[0];
        EXPECT_NE(lines[1].find("files::Writer::write [LEAVE] "), std::string::npos);
        // The one entry is domains.cfg, so no trace file was written to the builder's folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(given_folder.path()), fs::directory_iterator()), 1);
        // The builder's writer (none given) replaced the collector.
        EXPECT_TRUE(collector.lines().empty());
    });
}

TEST(TraceFiles, RollOverIntoNumberedFiles) {
    trace_test::in_own_process([] {
        TempFolder folder;
        unsetenv("KVR_BASECALL_TRACE_FOLDER");
        tracing::context().using_trace_output_folder(folder.path()).with_trace_file_unique_id("-x").initialise();
        constexpr std::uint64_t roll_size = 300;
        tracing::testability::set_trace_file_roll_size(roll_size);
        std::istringstream config("files::Roll trace_file");
        tracing::testability::configure_trace_domains(config);
        constexpr int count = 20;
        for (int i = 0; i < count; ++i) {
            // Each line repeats its own letter, from "a" to "t", so a missing or misplaced line
            // can be told apart later.
            Domain<files::Roll>::write_trace("line", std::string(40, 'a' + i));
        }
        tracing::flush();

        const auto written = trace_files(folder.path(), "common_tests_-x");
        // A line takes at least 68 bytes: 27 of name and tag, 40 letters and a newline. At that
        // length a file passes 300 bytes with its fifth line, so 20 lines fill at least four
        // files; longer lines need more.
        ASSERT_GT(written.size(), 3U);
        std::vector<std::string> all;
        std::uintmax_t longest_line = 0;
        std::string series;
        int expected_number = 0;
        for (const auto& [number, path] : written) {
            EXPECT_EQ(number, expected_number++);
            const std::string name = path.filename().string();
            // Cuts off the number and extension but keeps the date and time, so files that roll
            // over must share the stamp of the series.
            const std::string this_series = name.substr(0, name.rfind('_'));
            EXPECT_TRUE(series.empty() || series == this_series) << name;
            series = this_series;
            for (auto& line : file_lines(path)) {
                // Adds the newline that file_lines removed. The size is taken before the line is
                // moved away below.
                longest_line = std::max<std::uintmax_t>(longest_line, line.size() + 1);
                all.push_back(std::move(line));
            }
        }
        // A second pass, because the upper bound needs the longest line of the whole series.
        for (const auto& [number, path] : written) {
            const auto size = fs::file_size(path);
            // Each file but the last must have reached the roll size; the last may stop anywhere.
            if (number + 1 < static_cast<int>(written.size())) {
                EXPECT_GE(size, roll_size) << path;
            }
            // A file is left only once it has reached the limit and lines are never split, so it
            // overshoots by less than one line.
            EXPECT_LT(size, roll_size + longest_line) << path;
        }
        ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // The lines were gathered in file number order, so this also shows that rolling over
            // neither loses nor reorders any.
            EXPECT_NE(all[i].find("files::Roll::line [TRACE]  " + std::string(40, 'a' + i)), std::string::npos) << all[i];
        }
    });
}

TEST(TraceFiles, LinksPlantedAtComingNamesAreRefused) {
    trace_test::in_own_process([] {
        TempFolder folder;
        TempFolder elsewhere;
        unsetenv("KVR_BASECALL_TRACE_FOLDER");
        unsetenv("KVR_BASECALL_TRACE_CONFIG");
        const fs::path target = fs::path(elsewhere.path()) / "target";
        std::ofstream(target) << "target\n";
        // A link at the first file of every series that may start within the next seconds.
        const std::time_t now = std::time(nullptr);
        // Starts one second back and reaches 29 seconds ahead, since the exact second in which the
        // series begins is not known beforehand.
        for (int second = -1; second < 30; ++second) {
            const std::time_t when = now + second;
            std::tm utc{};
            // Trace file names carry UTC, so local time would put the links at names that are
            // never tried.
            gmtime_r(&when, &utc);
            char stamp[32];
            std::strftime(stamp, sizeof(stamp), "%F_T%H-%M-%S", &utc);
            // Only number 0 is taken; number 1 stays free for the line after the refused one.
            fs::create_symlink(target, fs::path(folder.path()) / ("common_tests_planted_" + std::string(stamp) + "_0.trace"));
        }
        tracing::context().using_trace_output_folder(folder.path()).with_trace_file_unique_id("planted").initialise();
        std::istringstream config("files::Writer trace_file");
        tracing::testability::configure_trace_domains(config);
        Domain<files::Writer>::write_trace("refused", "line");
        Domain<files::Writer>::write_trace("taken", "line");
        tracing::flush();

        // Had the link been followed, the target would have been truncated or would have gained a
        // trace line.
        EXPECT_EQ(test_support::read_file(target.string()), "target\n");
        // The refused file's line is dropped; the next line goes to the next number of a series.
        std::vector<fs::path> regular;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            // is_regular_file follows links, so the planted ones, which lead to a regular file,
            // have to be ruled out separately.
            if (entry.is_regular_file() && !entry.is_symlink()) {
                regular.push_back(entry.path());
            }
        }
        ASSERT_EQ(regular.size(), 1U);
        EXPECT_TRUE(regular[0].string().ends_with("_1.trace")) << regular[0];
        // Trace files can be read and written by their owner and no one else. The mask leaves
        // set-id and sticky bits out of the comparison.
        EXPECT_EQ(fs::status(regular[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const auto lines = file_lines(regular[0]);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].find("files::Writer::taken [TRACE]  line"), std::string::npos) << lines[0];
    });
}

TEST(TraceFiles, EnvironmentConfigurationBeatsTheBuildersFile) {
    trace_test::in_own_process([] {
        TempFolder folder;
        const std::string env_config = folder.path() + "/env.cfg";
        const std::string builder_config = folder.path() + "/builder.cfg";
        std::ofstream(env_config) << "from::Env stdout\nfiles::Writer trace_file\n";
        std::ofstream(builder_config) << "from::Builder stdout\n";
        setenv("KVR_BASECALL_TRACE_CONFIG", env_config.c_str(), 1);
        unsetenv("KVR_BASECALL_TRACE_FOLDER");
        // Kept apart from the two configuration files, because trace_files fails on any name that
        // is not a trace file. The folder has to exist, as lines for a missing one are dropped.
        const std::string out = folder.path() + "/out";
        fs::create_directory(out);
        tracing::context()
            .with_trace_domains_file(builder_config)
            .using_trace_output_folder(out)
            .with_trace_file_unique_id(42)
            .initialise();
        auto& configuration = tracing::TraceConfiguration::instance();
        EXPECT_EQ(configuration.get_domain_trace_mode("from::Env"), TraceMode::stdout);
        // The two files are not merged: with the environment variable set, the builder's entries
        // are absent altogether.
        EXPECT_EQ(configuration.get_domain_trace_mode("from::Builder"), TraceMode::none);
        Domain<files::Writer>::write_trace("numbered", "id");
        tracing::flush();
        EXPECT_EQ(trace_files(out, "common_tests_42").size(), 1U);
    });
}

TEST(TraceFiles, UnreadableDomainsFileIsLoggedAndMissingFolderDropsLines) {
    trace_test::in_own_process([] {
        unsetenv("KVR_BASECALL_TRACE_CONFIG");
        unsetenv("KVR_BASECALL_TRACE_FOLDER");
        // Has to exist before initialise, which is when the message about the unreadable file is
        // logged.
        CapturedLog log;
        tracing::context()
            .with_trace_domains_file("/no/such/domains.cfg")
            .using_trace_output_folder("/no/such/folder")
            .initialise();
        EXPECT_NE(log.text().find("Could not read trace configuration file: /no/such/domains.cfg"), std::string::npos)
            << log.text();
        std::istringstream config("files::Writer trace_file");
        tracing::testability::configure_trace_domains(config);
        // Repeated so that the lines after the first failure are also shown to be dropped without
        // an exception.
        for (int i = 0; i < 3; ++i) {
            Domain<files::Writer>::write_trace("dropped", "line");
        }
        tracing::flush();
        // The missing folder is not created on demand.
        EXPECT_FALSE(fs::exists("/no/such/folder"));
    });
}

TEST(TraceFiles, UnresolvableExecutableFallsBackToAFixedStem) {
    TempFolder folder;
    const fs::path copy = fs::path(folder.path()) / "doomed_helper";
    // The helper deletes the file it runs from, so it is given a copy and the built executable
    // stays for later runs.
    fs::copy_file(TRACE_STEM_HELPER, copy);
    const std::string out = folder.path() + "/out";
    fs::create_directory(out);
    // The helper deletes its own executable before it writes trace lines.
    const auto result = test_support::run_child(copy.string(), {out}, folder.path());
    // The helper exits with 2 when its argument is missing or it could not delete itself, in which
    // case the checks below would prove nothing.
    ASSERT_TRUE(result.exited_with(0)) << result.err;
    EXPECT_FALSE(fs::exists(copy));
    // The name starts with seq_relay where doomed_helper would otherwise stand, and the date
    // follows directly because the helper sets no unique id.
    const auto written = trace_files(out, "seq_relay");
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(file_lines(written.begin()->second).size(), 2U);
}

}  // namespace
