#include "common/trace_configuration.h"
#include "common/trace_testability.h"

#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;

TraceMode mode_of(const std::string& domain) {
    return tracing::TraceConfiguration::instance().get_domain_trace_mode(domain);
}

void configure(const std::string& text, TraceMode default_mode) {
    tracing::testability::set_default_trace_mode(default_mode);
    std::istringstream input(text);
    tracing::testability::configure_trace_domains(input);
}

TEST(TraceConfiguration, FileSyntaxAndLookup) {
    const struct {
        const char* text;
        TraceMode default_mode;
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
    tracing::TraceConfiguration::instance().add_trace_domain_mode("seq_relay::Client", TraceMode::none);
    EXPECT_EQ(mode_of("seq_relay::Client"), TraceMode::none);
    EXPECT_EQ(mode_of("seq_relay::ClientX"), TraceMode::stdout);
    EXPECT_THROW(tracing::TraceConfiguration::instance().add_trace_domain_mode("", TraceMode::stdout),
                 std::out_of_range);
}

TEST(TraceConfiguration, EnabledDomainList) {
    configure("old::Domain stdout", TraceMode::none);
    tracing::testability::set_default_trace_mode(TraceMode::stderr);
    tracing::testability::set_enabled_trace_domains(" a , ,\tb* ");
    EXPECT_EQ(mode_of("old::Domain"), TraceMode::none);
    EXPECT_EQ(mode_of("a"), TraceMode::stderr);
    EXPECT_EQ(mode_of("ab"), TraceMode::none);
    EXPECT_EQ(mode_of("b"), TraceMode::stderr);
    EXPECT_EQ(mode_of("bx"), TraceMode::stderr);
    EXPECT_EQ(mode_of(" a"), TraceMode::none);
}

TEST(TraceConfiguration, ConfigurationFiles) {
    configure("kept stdout", TraceMode::none);
    tracing::testability::configure_trace_domains(std::string());
    EXPECT_EQ(mode_of("kept"), TraceMode::stdout);
    // An unreadable file empties the tables.
    tracing::testability::configure_trace_domains(std::string("/no/such/trace.cfg"));
    EXPECT_EQ(mode_of("kept"), TraceMode::none);
    EXPECT_TRUE(tracing::TraceConfiguration::instance().tables_empty());
}

TEST(TraceConfiguration, EnvironmentFileIsReadAtCreation) {
    trace_test::in_own_process([] {
        const std::string path = ::testing::TempDir() + "env_trace.cfg";
        {
            std::ofstream(path) << "env::A stdout\nenv::* trace_file\n";
        }
        setenv("KVR_BASECALL_TRACE_CONFIG", path.c_str(), 1);
        EXPECT_TRUE(tracing::testability::environment_config_exists());
        EXPECT_EQ(mode_of("env::A"), TraceMode::stdout);
        EXPECT_EQ(mode_of("env::B"), TraceMode::trace_file);
        std::remove(path.c_str());
    });
}

TEST(TraceConfiguration, MissingEnvironmentFileLeavesItEmpty) {
    trace_test::in_own_process([] {
        setenv("KVR_BASECALL_TRACE_CONFIG", "/no/such/file.cfg", 1);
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
    const std::string dir = ::testing::TempDir();
    const std::string fifo = dir + "trace_cfg_fifo_" + std::to_string(::getpid());
    // The death tests' children run this body again under their own ids and end without
    // removing their FIFO, so one of an earlier process with this id may still be there.
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A file padded with comment lines to a given size, naming one domain first.
    const auto padded_file = [&dir](const std::string& name, uint64_t size) {
        const std::string path = dir + name;
        std::ofstream file(path);
        const std::string head = "big::A stdout\n";
        file << head;
        const std::string line = "#" + std::string(62, '-') + "\n";
        uint64_t written = head.size();
        while (written + line.size() <= size) {
            file << line;
            written += line.size();
        }
        file << std::string(size - written, '#');
        return path;
    };
    const struct {
        std::string path;
        TraceMode expected;
    } cases[] = {
            {padded_file("trace_cfg_at_limit", tracing::TRACE_CONFIG_MAX_BYTES), TraceMode::stdout},
            {padded_file("trace_cfg_over_limit", tracing::TRACE_CONFIG_MAX_BYTES + 1), TraceMode::none},
            {"/dev/zero", TraceMode::none},
            {fifo, TraceMode::none},
            {dir, TraceMode::none},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.path);
        trace_test::in_own_process([&entry] {
            setenv("KVR_BASECALL_TRACE_CONFIG", entry.path.c_str(), 1);
            tracing::testability::set_default_trace_mode(TraceMode::none);
            EXPECT_EQ(mode_of("big::A"), entry.expected);
        });
    }
    std::remove(fifo.c_str());
    std::remove(cases[0].path.c_str());
    std::remove(cases[1].path.c_str());
}

}  // namespace
