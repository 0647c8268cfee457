/*
 * Checks the text that log formatters write, both those CreateLogFormatters builds from five
 * on/off flags and the function-name expression on its own. A test attaches a LogCapture with the
 * formatter to the logging core, sends one record, and compares the captured text with a pattern
 * or an exact string. The core and its global attributes are shared by the whole process, so the
 * fixture adds the common attributes before each test, and the test that empties them puts them
 * back.
 */
#include "common/format_options.h"
#include "common/logger.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/detail/thread_id.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using common::logging::CreateLogFormatters;
using common::logging::FormatterSettings;
using common::logging::attributes::SeverityLevel;

// Has a return type in front and an argument list behind, so the expected layouts also show that
// both are cut away.
constexpr const char* CONTEXT_FUNCTION = "virtual void common::diagnostics::tracing::ContextBuilder::initialise()";

class LogFormatTest : public ::testing::Test {
protected:
    // Time stamps and thread ids come from these attributes; without them the stamp and id parts
    // would have nothing to print. Adding them again for each test is harmless, because the core
    // keeps an attribute already registered under the same name.
    void SetUp() override { boost::log::add_common_attributes(); }
};

// Renders the current local time with a Boost facet, to give text that can be compared with a
// record's own stamp.
std::string local_time_text(const char* format) {
    std::ostringstream out;
    // The locale takes ownership of the facet, so there is no delete to pair with this new.
    out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet(format)));
    out << boost::posix_time::microsec_clock::local_time();
    return out.str();
}

std::string this_thread_id() {
    std::ostringstream out;
    // Uses Boost.Log's own thread id type instead of std::thread::id, so the text has the form
    // that the formatter prints.
    out << boost::log::aux::this_thread::get_id();
    return out.str();
}

// One info record through a sink with the given layout.
std::string format_info_record(const FormatterSettings& settings) {
    // The sink is detached when this object goes out of scope, so each call returns just the
    // record sent on the next line.
    test_support::LogCapture capture(CreateLogFormatters(settings));
    SR_LOG_AS(common::logging::info, SeverityLevel::info, CONTEXT_FUNCTION) << "Could not read trace configuration file: x";
    return capture.text();
}

TEST_F(LogFormatTest, NamedLayouts) {
    struct Case {
        FormatterSettings settings;
        std::string pattern;
    };
    // The trailing space belongs to the stamp. Brackets, braces and parentheses in the patterns
    // are escaped because they are regex syntax.
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
    const std::string message = "Could not read trace configuration file: x\n";
    // The flags stand in print order: time stamp, channel, severity, function, thread id. The
    // second case, with flags two and four on, therefore gives "[kvr/info] " followed by the
    // function and a colon.
    const std::vector<Case> cases{
        {{false, false, false, false, false}, message},
        {{false, true, false, true, false}, R"(\[kvr/info\] common::diagnostics::tracing::ContextBuilder::initialise: )" + message},
        {{true, true, true, true, false},
         stamp + R"(\[kvr/info\] \{info\} common::diagnostics::tracing::ContextBuilder::initialise: )" + message},
        {{true, true, true, true, true},
         stamp + R"(\[kvr/info\] \{info\} common::diagnostics::tracing::ContextBuilder::initialise: \(thread: 0x[0-9a-f]{16}\) )" +
             message},
        {{false, false, false, false, true}, R"(\(thread: 0x[0-9a-f]{16}\) )" + message},
    };
    for (const auto& c : cases) {
        const std::string line = format_info_record(c.settings);
        // regex_match must cover the whole text including the final newline, so an extra part
        // before or after the pattern fails too.
        EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
    }
}

TEST_F(LogFormatTest, EveryFlagCombinationPrintsItsPartsInOrder) {
    const std::string thread_part = "(thread: " + this_thread_id() + ") ";
    // Five flags give 2^5 = 32 combinations, one bit per flag with the time stamp highest. For
    // example, key 10 is binary 01010 and switches on channel and function.
    for (unsigned key = 0; key < 32; ++key) {
        const FormatterSettings settings{(key & 16) != 0, (key & 8) != 0, (key & 4) != 0, (key & 2) != 0, (key & 1) != 0};
        // Taken just before and just after the record, so the unknown stamp can be bounded from
        // both sides.
        const std::string before = local_time_text("%Y-%m-%d %H:%M:%S.%f ");
        std::string line = format_info_record(settings);
        const std::string after = local_time_text("%Y-%m-%d %H:%M:%S.%f ");
        SCOPED_TRACE(key);

        if (settings.show_time_stamp) {
            const std::string stamp = line.substr(0, before.size());
            // Every field is zero-padded and runs from year to microsecond, so comparing the
            // strings compares the times.
            EXPECT_LE(before, stamp);
            EXPECT_GE(after, stamp);
            // Removes the variable stamp, leaving text that can be compared exactly below.
            line.erase(0, before.size());
        }
        std::string expected;
        expected += settings.show_channel ? "[kvr/info] " : "";
        expected += settings.show_severity ? "{info} " : "";
        expected += settings.show_function ? "common::diagnostics::tracing::ContextBuilder::initialise: " : "";
        expected += settings.show_thread_id ? thread_part : "";
        EXPECT_EQ(line, expected + "Could not read trace configuration file: x\n");
    }
}

TEST_F(LogFormatTest, MissingOrOddAttributesKeepTheFixedTexts) {
    const FormatterSettings all{true, true, true, true, true};
    // Every part on, but no channel, no function and an out-of-range severity.
    boost::log::sources::severity_logger<SeverityLevel> plain;
    {
        // The plain logger sets neither channel nor function. The brackets and the colon stay with
        // nothing inside or before them, and severity 9 prints as "unknown".
        test_support::LogCapture capture(CreateLogFormatters({false, true, true, true, false}));
        BOOST_LOG_SEV(plain, static_cast<SeverityLevel>(9)) << "m";
        EXPECT_EQ(capture.text(), "[kvr/] {unknown} : m\n");
    }
    // A wide message is converted to the narrow stream.
    boost::log::sources::wseverity_logger<SeverityLevel> wide;
    {
        test_support::LogCapture capture(CreateLogFormatters({false, false, true, false, false}));
        BOOST_LOG_SEV(wide, SeverityLevel::info) << L"wide text";
        EXPECT_EQ(capture.text(), "{info} wide text\n");
    }
    // Neither thread id nor time stamp when the core has no such attributes.
    boost::log::core::get()->set_global_attributes(boost::log::attribute_set());
    {
        // The two parts differ when their attribute is absent: the stamp vanishes completely,
        // while "(thread: ) " keeps its fixed text.
        test_support::LogCapture capture(CreateLogFormatters(all));
        SR_LOG_AS(common::logging::warning, SeverityLevel::warning, "f") << "m";
        EXPECT_EQ(capture.text(), "[kvr/warning] {warning} f: (thread: ) m\n");
    }
    // Restores the process-wide attributes, since the core outlives this test.
    boost::log::add_common_attributes();
}

TEST_F(LogFormatTest, FunctionNamesAreShortened) {
    // The text ends at the first "(", and words in front of the name go, but text without
    // parentheses stays whole. In the keys() case everything between the first "<" and the last
    // ">" is dropped, so the return type's "std::vector" remains and "ns::Table" is lost.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"void {anonymous}::ContractViolationHandler::handle_violation(const string&, bool)",
         "{anonymous}::ContractViolationHandler::handle_violation"},
        {"{anonymous}::<lambda(const std::exception&)>", "{anonymous}::<lambda"},
        {"void common::logging::LoggerGroup::updateFileSink(common::logging::Loggers, const boost::filesystem::path&, "
         "const string&, common::logging::SinkOptions&&)",
         "common::logging::LoggerGroup::updateFileSink"},
        {"void ns::Table<T>::clear() [with T = int]", "ns::Table<>::clear"},
        {"std::vector<int> ns::Table<T>::keys() [with T = int]", "std::vector<>::keys"},
        {"a text without parentheses", "a text without parentheses"},
        {"x a>b<c(int)", "a>b<"},
        {"static void ns::f()", "ns::f"},
        {"", ""},
    };
    // The bar marks where the function text ends, so an empty name still gives a visible "|".
    const boost::log::formatter only_function =
        boost::log::expressions::stream << common::logging::expressions::pretty_function() << '|';
    for (const auto& [function, shortened] : cases) {
        test_support::LogCapture capture(only_function);
        SR_LOG_AS(common::logging::error, SeverityLevel::error, function.c_str()) << "";
        EXPECT_EQ(capture.text(), shortened + "|\n") << function;
    }
    // A "Function" attribute of another type writes nothing.
    test_support::LogCapture capture(only_function);
    boost::log::sources::severity_logger<SeverityLevel> plain;
    // Uses the attribute name that the expression looks up, but with an int value.
    plain.add_attribute("Function", boost::log::attributes::constant<int>(5));
    BOOST_LOG_SEV(plain, SeverityLevel::error) << "";
    EXPECT_EQ(capture.text(), "|\n");
}

}  // namespace
