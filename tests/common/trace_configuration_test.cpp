/*
 * Checks how a trace domain's name resolves to a mode. A test feeds rules in as text, as a list of
 * enabled domains or as a file, then looks names up through the process-wide TraceConfiguration.
 * That instance is shared, so tests in the main process first load their own rules, which replace
 * the earlier ones. Tests of the environment variable run in a process of their own, where the
 * variable is set before tracing is first used.
 */
#include "common/trace_configuration.h"
#include "common/trace_testability.h"

#include "temp_dir.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;

TraceMode mode_of(const std::string& domain) {
    return tracing::TraceConfiguration::instance().get_domain_trace_mode(domain);
}

// Replaces the rules left by an earlier call. The default goes in first because an entry without a
// mode word takes it: "seq_relay::Client" alone gives verbose_log or none depending on
// default_mode.
void configure(const std::string& text, TraceMode default_mode) {
    tracing::testability::set_default_trace_mode(default_mode);
    std::istringstream input(text);
    tracing::testability::configure_trace_domains(input);
}

TEST(TraceConfiguration, FileSyntaxAndLookup) {
    const struct {
        const char* text;
        // Several cases use custom as the default so that it can be told from what the line itself
        // says. With "seq_relay::Client # note" the lookup gives custom, since the note leaves no
        // mode word; with "STDOUT" it gives none, so a bad word is not replaced by the default.
        TraceMode default_mode;
        // Names to look up, which need not stand in the text: "x::Y" is found through "x::*",
        // while "seq_relay" gets none because it lacks the "::" of the prefix "seq_relay::".
        std::vector<std::pair<std::string, TraceMode>> expected;
    } cases[] = {
        {"seq_relay::Client", TraceMode::verbose_log, {{"seq_relay::Client", TraceMode::verbose_log}}},
        {"seq_relay::Client", TraceMode::none, {{"seq_relay::Client", TraceMode::none}}},
        {"seq_relay::Client stdout extra words", TraceMode::custom, {{"seq_relay::Client", TraceMode::stdout}}},
        {"seq_relay::Client # note", TraceMode::custom, {{"seq_relay::Client", TraceMode::custom}}},
        // Unknown mode words drop the line.
        {"seq_relay::Client STDOUT\nseq_relay::Other 3", TraceMode::custom,
         {{"seq_relay::Client", TraceMode::none}, {"seq_relay::Other", TraceMode::none}}},
        {"  # seq_relay::Client stdout\n\n \t \n\tseq_relay::Client\tstderr\r\n", TraceMode::custom,
         {{"seq_relay::Client", TraceMode::stderr}}},
        // The first mode given for a name or prefix stays.
        {"seq_relay::Client stdout\nseq_relay::Client trace_file\nx::* custom\nx::* stdout", TraceMode::none,
         {{"seq_relay::Client", TraceMode::stdout}, {"x::Y", TraceMode::custom}}},
        {"a verbose_log\nb trace_file\nc stdout\nd stderr\ne win_dbg_out\nf custom\ng exclude", TraceMode::none,
         {{"a", TraceMode::verbose_log}, {"b", TraceMode::trace_file}, {"c", TraceMode::stdout},
          {"d", TraceMode::stderr}, {"e", TraceMode::win_dbg_out}, {"f", TraceMode::custom}, {"g", TraceMode::none}}},
        // The longest matching prefix wins; an exact name overrides every prefix.
        {"seq_relay::* stdout\nseq_relay::Read* trace_file\nseq_relay::ReadBuffer::Meta custom", TraceMode::none,
         {{"seq_relay::ReadBuffer", TraceMode::trace_file},
          {"seq_relay::Client", TraceMode::stdout},
          {"seq_relay::ReadBuffer::Meta", TraceMode::custom},
          {"seq_relay", TraceMode::none}}},
        // Only the last "*" marks a prefix.
        {"a*b* stdout", TraceMode::none, {{"a*bc", TraceMode::stdout}, {"abc", TraceMode::none}}},
        // "*" alone is the empty prefix: every domain but the twins.
        {"* custom", TraceMode::none, {{"any::Thing", TraceMode::custom}, {"hftrace::any::Thing", TraceMode::none}}},
        {"* exclude\nhftrace::any::Thing stdout\nany::Thing stdout", TraceMode::none,
         {{"hftrace::any::Thing", TraceMode::none}, {"any::Thing", TraceMode::none}}},
        // Exclusion beats any listing.
        {"seq_relay::* exclude\nseq_relay::Client stdout\nipc::Broker stdout\nipc::Broker exclude", TraceMode::none,
         {{"seq_relay::Client", TraceMode::none}, {"ipc::Broker", TraceMode::none}}},
        // Twins are enabled by exact name only.
        {"hftrace::* stdout\nseq_relay::* stdout\nhftrace::seq_relay::ReadBuffer trace_file", TraceMode::none,
         {{"hftrace::seq_relay::ReadBuffer", TraceMode::trace_file}, {"hftrace::seq_relay::Client", TraceMode::none}}},
        {"hftrace::* exclude\nhftrace::seq_relay::ReadBuffer stdout", TraceMode::none,
         {{"hftrace::seq_relay::ReadBuffer", TraceMode::none}}},
        {"seq_relay::* exclude\nhftrace::seq_relay::ReadBuffer stdout", TraceMode::none,
         {{"hftrace::seq_relay::ReadBuffer", TraceMode::stdout}}},
    };
    for (const auto& c : cases) {
        configure(c.text, c.default_mode);
        for (const auto& [domain, mode] : c.expected) {
            EXPECT_EQ(mode_of(domain), mode) << "domain " << domain << " in:\n" << c.text;
        }
    }
}

TEST(TraceConfiguration, ExactEntryWithModeNoneSilencesItsPrefix) {
    configure("seq_relay::* stdout", TraceMode::none);
    // An exact entry beats the prefix even when its mode is none, and it covers that one name:
    // ClientX still falls to "seq_relay::*".
    tracing::TraceConfiguration::instance().add_trace_domain_mode("seq_relay::Client", TraceMode::none);
    EXPECT_EQ(mode_of("seq_relay::Client"), TraceMode::none);
    EXPECT_EQ(mode_of("seq_relay::ClientX"), TraceMode::stdout);
    EXPECT_THROW(tracing::TraceConfiguration::instance().add_trace_domain_mode("", TraceMode::stdout),
                 std::out_of_range);
}

TEST(TraceConfiguration, EnabledDomainList) {
    configure("old::Domain stdout", TraceMode::none);
    tracing::testability::set_default_trace_mode(TraceMode::stderr);
    // Commas split the list and blanks around an item are dropped, giving a and b*; the blank item
    // between them adds nothing. Both take the default, stderr, which is why it is set before the
    // list.
    tracing::testability::set_enabled_trace_domains(" a , ,\tb* ");
    EXPECT_EQ(mode_of("old::Domain"), TraceMode::none);
    EXPECT_EQ(mode_of("a"), TraceMode::stderr);
    EXPECT_EQ(mode_of("ab"), TraceMode::none);
    EXPECT_EQ(mode_of("b"), TraceMode::stderr);
    EXPECT_EQ(mode_of("bx"), TraceMode::stderr);
    // Trimming applies to the list, not to the name looked up.
    EXPECT_EQ(mode_of(" a"), TraceMode::none);
}

TEST(TraceConfiguration, ConfigurationFiles) {
    configure("kept stdout", TraceMode::none);
    // A std::string argument is a path, unlike the stream used by configure; an empty path keeps
    // the rules already loaded.
    tracing::testability::configure_trace_domains(std::string());
    EXPECT_EQ(mode_of("kept"), TraceMode::stdout);
    // An unreadable file empties the tables.
    tracing::testability::configure_trace_domains(std::string("/no/such/trace.cfg"));
    EXPECT_EQ(mode_of("kept"), TraceMode::none);
    // A lookup giving none could also come from an exclude entry, so the tables themselves are
    // checked too.
    EXPECT_TRUE(tracing::TraceConfiguration::instance().tables_empty());
}

TEST(TraceConfiguration, EnvironmentFileIsReadAtCreation) {
    trace_test::in_own_process([] {
        const test_support::TempDir dir;
        const std::string path = (dir.path() / "env_trace.cfg").string();
        {
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before tracing reads it.
            std::ofstream(path) << "env::A stdout\nenv::* trace_file\n";
        }
        // Has to come before the first use of the configuration in this process; no rules are
        // loaded by hand, so the lookups rely on the file alone.
        setenv("KVR_BASECALL_TRACE_CONFIG", path.c_str(), 1);
        EXPECT_TRUE(tracing::testability::environment_config_exists());
        EXPECT_EQ(mode_of("env::A"), TraceMode::stdout);
        EXPECT_EQ(mode_of("env::B"), TraceMode::trace_file);
    });
}

TEST(TraceConfiguration, MissingEnvironmentFileLeavesItEmpty) {
    trace_test::in_own_process([] {
        setenv("KVR_BASECALL_TRACE_CONFIG", "/no/such/file.cfg", 1);
        // True although the file is missing: the variable being set is what counts.
        EXPECT_TRUE(tracing::testability::environment_config_exists());
        EXPECT_TRUE(tracing::TraceConfiguration::instance().tables_empty());
    });
    trace_test::in_own_process([] {
        unsetenv("KVR_BASECALL_TRACE_CONFIG");
        EXPECT_FALSE(tracing::testability::environment_config_exists());
    });
}

// Only a regular file within the size limit is read; a device, a FIFO without a writer or a
// directory is passed over without blocking or reading without end.
TEST(TraceConfiguration, EnvironmentFileMustBeASmallRegularFile) {
    // A file padded with comment lines to a given size, naming one domain first.
    const auto padded_file = [](uint64_t size) {
        // size is captured by value because the returned function runs after padded_file has
        // ended.
        return [size](const std::string& dir) {
            const std::string path = dir + "/trace.cfg";
            std::ofstream file(path);
            // Standing first, the entry would still be found if an oversized file were merely cut
            // at the limit, so none in that case shows the whole file was passed over.
            const std::string head = "big::A stdout\n";
            file << head;
            const std::string line = "#" + std::string(62, '-') + "\n";
            uint64_t written = head.size();
            // Adds 64-byte comment lines while a whole one fits, then fills up exactly. For a size
            // of 200: 14 bytes of head, two lines to reach 142, and 58 more "#" below. The size
            // must be at least that of the head, or the unsigned subtraction would wrap.
            while (written + line.size() <= size) {
                file << line;
                written += line.size();
            }
            file << std::string(size - written, '#');
            return path;
        };
    };
    const struct {
        const char* name;
        // Makes the case's file in the folder given and returns what the variable names.
        std::function<std::string(const std::string&)> make;
        TraceMode expected;
    } cases[] = {
            {"at the limit", padded_file(tracing::TRACE_CONFIG_MAX_BYTES), TraceMode::stdout},
            {"over the limit", padded_file(tracing::TRACE_CONFIG_MAX_BYTES + 1), TraceMode::none},
            {"device", [](const std::string&) { return std::string("/dev/zero"); }, TraceMode::none},
            {"fifo",
             [](const std::string& dir) {
                 const std::string path = dir + "/trace.fifo";
                 // No process opens the FIFO for writing, so an ordinary blocking open for reading
                 // would wait forever.
                 EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                 return path;
             },
             TraceMode::none},
            {"directory", [](const std::string& dir) { return dir; }, TraceMode::none},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Everything is made and removed inside the case's own process: death-test children run
        // the test body again and leave by exit, past the destructors of what it made.
        trace_test::in_own_process([&entry] {
            const test_support::TempDir dir;
            const std::string path = entry.make(dir.path().string());
            setenv("KVR_BASECALL_TRACE_CONFIG", path.c_str(), 1);
            tracing::testability::set_default_trace_mode(TraceMode::none);
            EXPECT_EQ(mode_of("big::A"), entry.expected);
        });
    }
}

}  // namespace
