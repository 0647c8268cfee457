// Scenarios that need a fresh process: the process-wide logging set-up, standard streams and
// process exit. Usage: common_log_scenarios <scenario>; the tests read the standard streams,
// the exit status and the files left in the working directory.

#include "common/active_object.h"
#include "common/contract.h"
#include "common/latch.h"
#include "common/logger.h"
#include "common/logger_group.h"
#include "common/logger_utils.h"
#include "common/singleton.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::logging::LoggerOptionsUtils;
using common::logging::Loggers;
using common::logging::attributes::SeverityLevel;

// Sends one record per channel. The tests compare this function's name and the texts, so renaming
// it changes their expected output.
void log_every_channel() {
    SR_LOG_TRACE << "trace";
    SR_LOG_VERBOSE << "verbose";
    SR_LOG_MESSAGE << "message";
    SR_LOG_INFO << "info";
    SR_LOG_WARNING << "warning";
    SR_LOG_ERROR << "error";
}

void default_routing() {
    LoggerOptionsUtils::SetDefaultLogOptions();
    log_every_channel();
    // The policy is set from a bare number. The failed check below must be reported without ending
    // the process, because the test expects exit status 0.
    common::contract::set_contract_violation_policy(static_cast<common::contract::ContractViolationPolicy>(3));
    // The condition is false on purpose. 12 is passed as the line number, so the reported position
    // does not move when this file is edited.
    SR_CONTRACT_CHECK_AT(1 > 2, "Checked.", 12);
}

// Every caller may log as soon as its call returns.
void concurrent_default() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Captures i by value, since the loop changes it while the threads run.
        threads.emplace_back([i] {
            LoggerOptionsUtils::SetDefaultLogOptions();
            SR_LOG_AS(common::logging::warning, SeverityLevel::warning, "f()") << "thread " << i;
        });
    }
    // A std::thread destroyed while still joinable ends the process, so each one is joined before
    // the vector goes away.
    for (auto& thread : threads) {
        thread.join();
    }
}

void before_setup() {
    SR_LOG_ERROR << "early";
    LoggerOptionsUtils::SetDefaultLogOptions();
    SR_LOG_ERROR << "late";
}

void second_default_is_noop() {
    LoggerOptionsUtils::SetDefaultLogOptions();
    // Adds info to the standard error sink after the set-up. If the second set-up took effect, it
    // would undo this and "kept" would not appear.
    common::Singleton<common::logging::LoggerGroup>::instance().AddSeverity(SeverityLevel::info, {Loggers::std_err});
    LoggerOptionsUtils::SetDefaultLogOptions();
    SR_LOG_INFO << "kept";
}

void vexil_then_default() {
    // Empty names and a suppressed standard output. The default set-up that follows must change
    // nothing, which shows in the records sent last.
    LoggerOptionsUtils::SetDefaultVexilLogOptions("", "", "", true, false, "");
    LoggerOptionsUtils::SetDefaultLogOptions();
    log_every_channel();
}

void disable_then_default() {
    // Switching logs off does not count as the first set-up, so the default one still works
    // afterwards.
    LoggerOptionsUtils::DisableAllLogs();
    SR_LOG_ERROR << "off";
    LoggerOptionsUtils::SetDefaultLogOptions();
    SR_LOG_ERROR << "on";
}

// Returns from main with sinks attached, a static worker that logs while it is destroyed and a
// thread that never stops logging.
common::ActiveObject& static_worker() {
    // Built at the first call and destroyed after main has returned, when its remaining tasks
    // still log.
    static common::ActiveObject worker("exit_worker");
    return worker;
}

void exit_with_sinks() {
    // Taken before the set-up, so the worker is built first. Statics first built later are
    // destroyed before it, which is the difficult order this scenario needs.
    common::ActiveObject& worker = static_worker();
    LoggerOptionsUtils::SetDefaultVexilLogOptions("logs", "core", "verbose", false, true, "custom");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                log_every_channel();
                SR_LOG_INFO << "thread " << t << " record " << i;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Nothing waits for these tasks, so some may still be queued when main returns and must then
    // run during the worker's destruction.
    for (int i = 0; i < 100; ++i) {
        worker.send([i] { SR_LOG_INFO << "late task " << i; });
    }
    // Shared by both threads, because either side may be the last to use the flag.
    auto started = std::make_shared<morval::utils::concurrency::Flag>();
    std::thread([started] {
        started->signal();
        for (;;) {
            SR_LOG_VERBOSE << "still running";
        }
    }).detach();
    // Makes sure the detached thread is running before main returns.
    started->wait();
    SR_LOG_MESSAGE << "main returns";
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, std::function<void()>> scenarios{
        {"default_routing", default_routing},
        {"concurrent_default", concurrent_default},
        {"before_setup", before_setup},
        {"second_default_is_noop", second_default_is_noop},
        {"vexil_then_default", vexil_then_default},
        {"disable_then_default", disable_then_default},
        {"exit_with_sinks", exit_with_sinks},
    };
    // A wrong argument count or an unknown name exits with 2, so a misspelt scenario cannot pass
    // as a success.
    if (argc != 2 || !scenarios.contains(argv[1])) {
        return 2;
    }
    scenarios.at(argv[1])();
    return 0;
}
