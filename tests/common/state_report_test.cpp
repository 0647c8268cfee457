/*
 * Follows a state report from its source to its text. Providers registered under a name write
 * values through a StateLogger, the registry collects these as a flat list of StateRecords with
 * start and end markers around sections, and a formatter turns the list into JSON or indented
 * lines. The formatters are tested first on hand-made lists, then the logger that fills such a
 * list, and last the registry with its tokens. The registry is shared by the process and a
 * registration lasts as long as its token, so tokens have to be gone by the end of a test.
 */
#include "common/concrete_state_logger.h"
#include "common/state_context.h"
#include "common/state_formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

namespace state = common::diagnostics::state;
using state::StateRecord;
using state::StateRecordType;

StateRecord start(const std::string& name) { return {StateRecordType::section_start, name, {}}; }
StateRecord end(const std::string& name) { return {StateRecordType::section_end, name, {}}; }
// The value is stored under the exact type T, and the formatters accept certain types only. That
// is why the tests write 1L or 42UL: a plain 7 is an int and is rejected.
template <typename T>
StateRecord value(const std::string& key, T v) { return {StateRecordType::value, key, v}; }

std::string json(const std::vector<StateRecord>& records) { return state::JsonFormatter()(records); }
std::string indented(const std::vector<StateRecord>& records) { return state::IndentationFormatter()(records); }

// Turns the outcome into a string so that failures and successes fit in one table. Only
// runtime_error is caught; another exception type would fail the calling test.
std::string error_of(const std::function<std::string()>& format) {
    try {
        format();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Writes what it is given; optionally throws afterwards.
class FakeProvider : public state::StateProvider {
public:
    // `then` runs after the status has been logged, so a throwing provider leaves one value
    // behind. Left out, it is an empty function and is skipped.
    explicit FakeProvider(std::string status, std::function<void()> then = {})
        : m_status(std::move(status)), m_then(std::move(then)) {}
    void report_state(state::StateLogger& logger) const override {
        logger.log("status", m_status);
        if (m_then) {
            m_then();
        }
    }

private:
    std::string m_status;
    std::function<void()> m_then;
};

std::vector<StateRecord> collect() { return state::context::StateLogging::context().get_state(); }

// Decimal, because that is the form in which the registry appends a provider's address to a shared
// name.
std::string address_of(const void* p) { return std::to_string(reinterpret_cast<std::uintptr_t>(p)); }

// Names of the sections at the top level of a report.
std::vector<std::string> top_sections(const std::vector<StateRecord>& records) {
    std::vector<std::string> names;
    int depth = 0;
    for (const auto& r : records) {
        // The depth goes up for each start marker, since the increment is evaluated whenever the
        // type matches, but the name is kept only if the depth was 0 before. For start A, start B,
        // end B, end A, start C the result is A and C.
        if (r.type == StateRecordType::section_start && depth++ == 0) {
            names.push_back(r.name);
        } else if (r.type == StateRecordType::section_end) {
            --depth;
        }
    }
    return names;
}

TEST(JsonFormatter, NestedSectionsKeepTheirOrder) {
    const std::vector<StateRecord> records = {
        start("SeqRelay"),
        value("status", std::string("connected")),
        value("priority", 1L),
        start("Client"),
        value("blocks", 42UL),
        value("moves", true),
        value("ratio", 0.25),
        start("ReadBuffer"),
        end("ReadBuffer"),
        end("Client"),
        value("negative", -7L),
        end("SeqRelay"),
        start("Another"),
        value("text", std::string("q\"\\\n\t")),
        end("Another"),
    };
    // A section without content closes on the same line as {}, and a comma follows each entry
    // except the last of its section. "negative" comes after a closed child section and must
    // return to the outer indentation.
    EXPECT_EQ(json(records),
              "\n{\n"
              "    \"SeqRelay\": {\n"
              "        \"status\": \"connected\",\n"
              "        \"priority\": 1,\n"
              "        \"Client\": {\n"
              "            \"blocks\": 42,\n"
              "            \"moves\": true,\n"
              "            \"ratio\": 0.25,\n"
              "            \"ReadBuffer\": {}\n"
              "        },\n"
              "        \"negative\": -7\n"
              "    },\n"
              "    \"Another\": {\n"
              "        \"text\": \"q\\\"\\\\\\n\\t\"\n"
              "    }\n"
              "}");
    EXPECT_EQ(json({}), "\n{}");
}

TEST(JsonFormatter, RepeatedKeysAreReplacedWhereTheyStand) {
    // "a" takes the later value, even one of another type, but keeps its first position. The
    // second "s" replaces the first as a whole instead of merging with it, so "x" disappears, and
    // it still stands before "c".
    EXPECT_EQ(json({value("a", 1L), value("b", 2L), value("a", std::string("again")), start("s"), value("x", 1L),
                    end("s"), value("c", 3L), start("s"), value("y", 2L), end("s")}),
              "\n{\n"
              "    \"a\": \"again\",\n"
              "    \"b\": 2,\n"
              "    \"s\": {\n"
              "        \"y\": 2\n"
              "    },\n"
              "    \"c\": 3\n"
              "}");
}

TEST(JsonFormatter, ValuesWithoutJsonNumbersAndOddTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no notation for NaN or infinity, so both become null like an empty value. The
    // largest and smallest integers must appear digit for digit, which a detour through double
    // would not preserve. The explicit length 3 keeps the text from ending at its embedded zero
    // character.
    EXPECT_EQ(json({value("empty", boost::any()), value("nan", nan), value("inf", -inf),
                    value("max", std::numeric_limits<unsigned long>::max()),
                    value("min", std::numeric_limits<long>::min()), value("nul", std::string("a\0b", 3))}),
              "\n{\n"
              "    \"empty\": null,\n"
              "    \"nan\": null,\n"
              "    \"inf\": null,\n"
              "    \"max\": 18446744073709551615,\n"
              "    \"min\": -9223372036854775808,\n"
              "    \"nul\": \"a\\u0000b\"\n"
              "}");
}

TEST(StateFormatters, MalformedReports) {
    // The first two lists close a section that is not open, and both formatters refuse them. A
    // section left open is an error for JSON only, which could not close its brace. The "i" in the
    // last message is the type name of int as GCC and Clang report it through typeid.
    const struct {
        std::vector<StateRecord> records;
        const char* json_error;
        const char* indented_error;
    } cases[] = {
        {{end("x")}, "malformed state_table", "Malformed StateTable detected while formatting."},
        {{start("a"), end("a"), end("a")}, "malformed state_table", "Malformed StateTable detected while formatting."},
        {{start("a"), value("k", 1L)}, "malformed state_table", "no error"},
        {{value("k", 7)}, "invalid type held as state record value: i", "invalid type held as state record value: i"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { return json(c.records); }), c.json_error);
        EXPECT_EQ(error_of([&] { return indented(c.records); }), c.indented_error);
    }
}

TEST(IndentationFormatter, LinesPerSectionAndValue) {
    // Doubles are printed here with six decimals, unlike in JSON. "u" follows the end of "Client"
    // and falls back one level, an empty value leaves nothing after the colon, and the last
    // section may stay open.
    EXPECT_EQ(indented({start("SeqRelay"), value("half", 0.5), value("on", false), value("empty", boost::any()),
                        start("Client"), value("n", -3L), end("Client"), value("u", 9UL), end("SeqRelay"),
                        start("open"), value("s", std::string("text"))}),
              "\nSeqRelay\n"
              "    half: 0.500000\n"
              "    on: false\n"
              "    empty: \n"
              "    Client\n"
              "        n: -3\n"
              "    u: 9\n"
              "open\n"
              "    s: text\n");
    EXPECT_EQ(indented({}), "\n");
}

TEST(ConcreteStateLogger, SectionsBracketWhatIsWrittenInside) {
    std::vector<StateRecord> records;
    state::detail::ConcreteStateLogger logger(records);
    // Going through the base interface exercises the calls just as a provider makes them.
    state::StateLogger& sink = logger;
    sink.log("literal", "text");  // must stay a string, not become a bool
    {
        // The returned object writes the end marker when it is destroyed, so it needs a name: a
        // discarded temporary would close the section before "flag" is logged.
        const auto section = sink.create_child_section("inner");
        sink.log("flag", true);
    }
    sink.log("after", 2.5);
    // The literal, the start marker, the flag, the end marker and the last value.
    ASSERT_EQ(records.size(), 5U);
    EXPECT_EQ(records[0].value.type(), typeid(std::string));
    EXPECT_EQ(records[1].type, StateRecordType::section_start);
    EXPECT_EQ(records[1].name, "inner");
    EXPECT_TRUE(records[1].value.empty());
    EXPECT_EQ(records[3].type, StateRecordType::section_end);
    EXPECT_EQ(records[3].name, "inner");
    EXPECT_EQ(json(records), "\n{\n    \"literal\": \"text\",\n    \"inner\": {\n        \"flag\": true\n    },\n"
                             "    \"after\": 2.5\n}");
}

TEST(StateRegistry, SectionsPerProviderAndName) {
    // Fails if an earlier test left a registration behind, which would disturb the exact lists
    // expected below.
    EXPECT_TRUE(collect().empty());
    // The providers are declared ahead of their tokens and therefore destroyed after them, so no
    // registration outlives the provider it refers to.
    FakeProvider relay("connected");
    FakeProvider first("one");
    FakeProvider second("two");
    {
        auto relay_token = state::context::register_provider(&relay, "SeqRelay");
        auto first_token = state::context::register_provider(&first, "Multi");
        {
            auto second_token = state::context::register_provider(&second, "Multi");
            // With two providers under "Multi", both get the address suffix, including the one
            // that had the plain name until now. SeqRelay was registered first but comes last:
            // sections are expected in order of name, and within a name in order of registration.
            EXPECT_EQ(top_sections(collect()),
                      (std::vector<std::string>{"Multi_" + address_of(&first), "Multi_" + address_of(&second),
                                                "SeqRelay"}));
            EXPECT_EQ(state::context::request_state(state::JsonFormatter()),
                      "\n{\n"
                      "    \"Multi_" + address_of(&first) + "\": {\n        \"status\": \"one\"\n    },\n"
                      "    \"Multi_" + address_of(&second) + "\": {\n        \"status\": \"two\"\n    },\n"
                      "    \"SeqRelay\": {\n        \"status\": \"connected\"\n    }\n"
                      "}");
        }
        // One provider left: the plain name again.
        EXPECT_EQ(top_sections(collect()), (std::vector<std::string>{"Multi", "SeqRelay"}));
    }
    // Names whose providers are all gone give no section.
    EXPECT_TRUE(collect().empty());
}

TEST(StateRegistry, OneProviderRegisteredTwice) {
    FakeProvider provider("twice");
    auto first = state::context::register_provider(&provider, "Same");
    {
        auto second = state::context::register_provider(&provider, "Same");
        const std::string suffixed = "Same_" + address_of(&provider);
        // The number of registrations decides about the suffix, not the number of distinct
        // providers, so one object registered twice is reported twice under the same suffixed
        // name.
        EXPECT_EQ(top_sections(collect()), (std::vector<std::string>{suffixed, suffixed}));
    }
    // Ending the inner token must remove one registration only, although both refer to the same
    // provider.
    EXPECT_EQ(top_sections(collect()), std::vector<std::string>{"Same"});
}

TEST(StateRegistry, ThrowingProvidersKeepWhatTheyWrote) {
    // An exception derived from std::exception is reported with its message, while the int thrown
    // by the second provider can only be noted as "unknown". The two cases use different keys.
    FakeProvider failing("before", [] { throw std::runtime_error("broken state"); });
    FakeProvider odd("odd", [] { throw 7; });
    auto failing_token = state::context::register_provider(&failing, "A");
    auto odd_token = state::context::register_provider(&odd, "B");
    // The section of "A" has to be closed despite the exception; otherwise "B" would be nested
    // inside it or the list would be refused as malformed. The provider's own value stays ahead of
    // the error entry.
    EXPECT_EQ(state::context::request_state(state::JsonFormatter()),
              "\n{\n"
              "    \"A\": {\n"
              "        \"status\": \"before\",\n"
              "        \"exception reporting state\": \"broken state\"\n"
              "    },\n"
              "    \"B\": {\n"
              "        \"status\": \"odd\",\n"
              "        \"error reporting state\": \"unknown\"\n"
              "    }\n"
              "}");
}

TEST(StateRegistry, FormatterErrorsReachTheCaller) {
    FakeProvider provider("x");
    auto token = state::context::register_provider(&provider, "P");
    EXPECT_THROW(state::context::request_state([](const std::vector<StateRecord>&) -> std::string {
                     throw std::runtime_error("format");
                 }),
                 std::runtime_error);
    // The braces make an empty std::function, and calling it throws bad_function_call.
    EXPECT_THROW(state::context::request_state({}), std::bad_function_call);
    // The registry lock was released on the way out.
    EXPECT_EQ(top_sections(collect()), std::vector<std::string>{"P"});
}

TEST(RegisteredProviderToken, MovesKeepOrExchangeRegistrations) {
    FakeProvider a("a");
    FakeProvider b("b");
    {
        // Ownership passes from `source` to `empty` to `moved`. The two emptied tokens are still
        // destroyed at the end of the scope and must not end the registration then.
        auto source = state::context::register_provider(&a, "A");
        state::context::RegisteredProviderToken empty;
        empty = std::move(source);  // into an empty token: the registration moves along
        state::context::RegisteredProviderToken moved(std::move(empty));
        EXPECT_EQ(top_sections(collect()), std::vector<std::string>{"A"});
        {
            auto other = state::context::register_provider(&b, "B");
            // `other` now holds A's registration and ends it; `moved` holds B's.
            moved = std::move(other);
            // Assigning over a token that holds a registration ends neither of the two at that
            // point, so both sections are still reported.
            EXPECT_EQ(top_sections(collect()), (std::vector<std::string>{"A", "B"}));
        }
        // `other` has been destroyed and took A with it, although it was created for B.
        EXPECT_EQ(top_sections(collect()), std::vector<std::string>{"B"});
    }
    EXPECT_TRUE(collect().empty());
}

}  // namespace
