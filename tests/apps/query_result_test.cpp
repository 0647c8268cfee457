/*
 * Checks how get_result turns what its body does into a Result. Exceptions derived from
 * std::exception become a result and pass their text to the error callback; a returned result, or
 * an exception of another type, goes through without the callback.
 */
#include "apps/query_result.h"

#include "ipc_tools/transport_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace apps {
namespace {

TEST(QueryResult, ExceptionsBecomeTheirResultAndHandTheirText) {
    struct Case {
        std::function<void()> raise;
        Result result;
    };
    // The last three rows share the fallback result. std::bad_alloc is not a runtime_error, so
    // handling only that type would let it escape.
    const std::vector<Case> cases = {
            {[] { throw ipc_tools::TimeoutError("late"); }, Result::timed_out},
            {[] { throw ipc_tools::BadRequest("refused"); }, Result::bad_request},
            {[] { throw ipc_tools::BadReply("garbled"); }, Result::bad_reply},
            {[] { throw ipc_tools::InvalidResponse("wrong type"); }, Result::invalid_response},
            {[] { throw std::runtime_error("other"); }, Result::failed},
            {[] { throw std::out_of_range("range"); }, Result::failed},
            {[] { throw std::bad_alloc(); }, Result::failed},
    };
    for (const auto& c : cases) {
        std::string expected_text;
        try {
            // Raising the exception once outside get_result captures its own text, which spares
            // the table the library-dependent wording of std::bad_alloc.
            c.raise();
        } catch (const std::exception& e) {
            expected_text = e.what();
        }
        std::vector<std::string> texts;
        const Result result = get_result(
                [&]() -> Result {
                    c.raise();
                    return Result::success;
                },
                [&](std::string text) { texts.push_back(std::move(text)); });
        EXPECT_EQ(result, c.result) << expected_text;
        // Comparing with a one-element list also proves that the callback ran exactly once.
        EXPECT_EQ(texts, std::vector<std::string>{expected_text});
    }
}

TEST(QueryResult, BodyResultPassesAndForeignExceptionsLeave) {
    int errors = 0;
    const auto count = [&](const std::string&) { ++errors; };
    EXPECT_EQ(get_result([] { return Result::success; }, count), Result::success);
    EXPECT_EQ(get_result([] { return Result::not_ready; }, count), Result::not_ready);
    // An int has no what() text to hand on, so it must reach the caller unchanged.
    EXPECT_THROW((void)get_result([]() -> Result { throw 42; }, count), int);
    EXPECT_EQ(errors, 0);
}

}  // namespace
}  // namespace apps
