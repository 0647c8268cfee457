#pragma once
// Helpers for tracing tests: a thread-safe collector of custom-writer lines, and scenarios run
// in a fresh process of this test program (tracing keeps process-wide state that a scenario
// may need to start from scratch).

#include "common/trace.h"
#include "common/trace_mode.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace common::diagnostics::tracing {
inline void PrintTo(TraceMode mode, std::ostream* out) { *out << "TraceMode " << static_cast<int>(mode); }
}  // namespace common::diagnostics::tracing

namespace trace_test {

class LineCollector {
public:
    std::function<void(const std::string&)> writer() {
        return [state = m_state](const std::string& line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(line);
        };
    }
    // Every line written so far, after the tracing thread has caught up, without the time and
    // thread prefix (whose layout is checked here).
    std::vector<std::string> lines() const {
        common::diagnostics::tracing::flush();
        static const std::regex prefix(R"(^\d+\.\d{3}ms  thread:\d+ )");
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::vector<std::string> result;
        for (const auto& line : m_state->lines) {
            std::smatch match;
            EXPECT_TRUE(std::regex_search(line, match, prefix)) << line;
            result.push_back(match.suffix());
        }
        return result;
    }
    void clear() {
        common::diagnostics::tracing::flush();
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Runs `scenario` in a new process of this program; its assertion failures, repeated on
// standard error, fail the test, and so does a standard error that `stderr_regex` misses.
inline void in_own_process(const std::function<void()>& scenario, const std::string& stderr_regex = "") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                scenario();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i) {
                const auto& result = results.GetTestPartResult(i);
                if (result.failed()) {
                    failed = true;
                    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                                 result.line_number(), result.message());
                }
            }
            std::exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), stderr_regex);
}

}  // namespace trace_test
