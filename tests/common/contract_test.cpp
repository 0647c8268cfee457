/*
 * Checks what a failed contract check does under each policy: what it throws, logs and prints, and
 * whether it sets the violation flag. Policy and flag are global state, so the fixture selects
 * throwing before each test and afterwards restores the old policy and clears the flag. Most tests
 * pass a failing check to a helper that classifies what escapes it, then compare the captured
 * text. The default policy is examined in a child process, because it aborts.
 */
#include "common/contract.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace {

using common::contract::ContractViolationPolicy;
namespace testability = common::contract::testability;

// Runs a check and reports what escaped it: "none", "std::exception" or "other".
template <typename Check>
std::string what_escapes(Check check) {
    // The inner handler takes whatever derives from std::exception, so "other" means a type
    // outside that hierarchy, which is what a violation is expected to throw.
    try {
        try {
            check();
        } catch (const std::exception&) {
            return "std::exception";
        }
    } catch (...) {
        return "other";
    }
    return "none";
}

class ContractTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = common::contract::set_contract_violation_policy(ContractViolationPolicy::throw_violation); }
    void TearDown() override {
        common::contract::set_contract_violation_policy(m_previous);
        // Restoring the policy does not reset the flag, so it is cleared separately to keep a
        // printed violation from showing in the next test.
        testability::clear_violation_flag();
    }

private:
    ContractViolationPolicy m_previous{};
};

TEST(ContractPolicy, DefaultIsToEndTheProcess) {
    // A fresh process starts with terminate_process.
    EXPECT_EXIT(
        {
            const auto first = common::contract::set_contract_violation_policy(ContractViolationPolicy::terminate_process);
            if (first != ContractViolationPolicy::terminate_process) {
                // Setting a policy returns the one before it, which reveals the default. Exit
                // codes 3 and 0 both fail the expectation, since only SIGABRT is accepted.
                std::exit(3);
            }
            SR_CONTRACT_CHECK(1 + 1 == 3, "arithmetic");
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(ContractTest, ViolationTextAndLogRecord) {
    test_support::LogCapture capture;
    // The check must stay on the very next line, because the expected text is built from this
    // number.
    const int line = __LINE__ + 1;
    EXPECT_EQ(what_escapes([] { SR_CONTRACT_CHECK(2 < 1, std::string("built ") + "at run time"); }), "other");
    const std::string text = "built at run time\ntests/common/contract_test:" + std::to_string(line) + " \"2 < 1\"";
    EXPECT_EQ(capture.text(), "error|error|void {anonymous}::ContractViolationHandler::handle_violation(const string&, bool)|\n"
                              "Contract violation. " + text + "\n");
}

TEST_F(ContractTest, EmptyMessageAndFixedLine) {
    test_support::LogCapture capture;
    // The given 162 replaces the real position in the text. An empty message still leaves the
    // prefix with its trailing space and line break.
    EXPECT_EQ(what_escapes([] { SR_CONTRACT_CHECK_AT(false, "", 162); }), "other");
    EXPECT_NE(capture.text().find("|\nContract violation. \ntests/common/contract_test:162 \"false\"\n"), std::string::npos)
        << capture.text();
}

TEST_F(ContractTest, MessageIsBuiltOnlyForAFailedCheck) {
    // Counts evaluations of the message expression, so callers can rely on a costly message being
    // free while the check holds.
    int built = 0;
    auto message = [&built] {
        ++built;
        return std::string("m");
    };
    SR_CONTRACT_CHECK(true, message());
    EXPECT_EQ(built, 0);
    EXPECT_EQ(what_escapes([&] { SR_CONTRACT_CHECK(false, message()); }), "other");
    EXPECT_EQ(built, 1);
}

TEST_F(ContractTest, PoliciesThrowPrintOrReturn) {
    struct Case {
        ContractViolationPolicy policy;
        std::string escapes;
        bool printed;
        bool flagged;
    };
    // The values 3 and -1 match no named policy used here; with them a failed check simply returns
    // and execution goes on.
    const std::vector<Case> cases{
        {ContractViolationPolicy::throw_violation, "other", false, false},
        {ContractViolationPolicy::print_and_throw, "other", true, true},
        {static_cast<ContractViolationPolicy>(3), "none", false, false},
        {static_cast<ContractViolationPolicy>(-1), "none", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        testability::clear_violation_flag();
        // The previous policy must be the throwing one in every round, which holds because each
        // round puts it back after its check.
        EXPECT_EQ(common::contract::set_contract_violation_policy(c.policy), ContractViolationPolicy::throw_violation);
        bool continued = false;
        ::testing::internal::CaptureStderr();
        const std::string escaped = what_escapes([&] {
            SR_CONTRACT_CHECK_AT(false, "policy", 7);
            // Reached only if the check returns, so it must agree with "none" as the escape
            // result.
            continued = true;
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Done before the expectations, so the next round starts from the same policy even if one
        // of them fails.
        common::contract::set_contract_violation_policy(ContractViolationPolicy::throw_violation);

        EXPECT_EQ(escaped, c.escapes);
        EXPECT_EQ(continued, c.escapes == "none");
        EXPECT_EQ(err, c.printed ? "\nContract violation. policy\ntests/common/contract_test:7 \"false\"\n" : "");
        EXPECT_EQ(testability::contract_violation_occured(), c.flagged);
    }
    // The flag stays set until cleared.
    common::contract::set_contract_violation_policy(ContractViolationPolicy::print_and_throw);
    ::testing::internal::CaptureStderr();
    (void)what_escapes([] { SR_CONTRACT_CHECK(false, ""); });
    (void)::testing::internal::GetCapturedStderr();
    (void)what_escapes([] { SR_CONTRACT_CHECK(true, ""); });
    // The passing check just before this did not reset the flag, so it records that a violation
    // happened at some time, not the result of the latest check.
    EXPECT_TRUE(testability::contract_violation_occured());
    testability::clear_violation_flag();
    EXPECT_FALSE(testability::contract_violation_occured());
}

TEST(ContractSourcePath, DropsOnlyTheExtension) {
    using common::contract::detail::source_path;
    // Evaluated at compile time, so a wrong result stops the build. In "dir.d/file" the dot
    // belongs to the directory and must not be taken for an extension.
    static_assert(source_path("common/active_object.cpp") == "common/active_object");
    static_assert(source_path("ipc_tools/request_broker.h") == "ipc_tools/request_broker");
    static_assert(source_path("dir.d/file") == "dir.d/file");
    static_assert(source_path("file") == "file");
    // Holds only if the compiler is given this file's path relative to the source root, since
    // __FILE__ repeats the path as passed.
    EXPECT_EQ(source_path(__FILE__), "tests/common/contract_test");
}

}  // namespace
