/*
 * Turns a failed check into a logged report and then into the end of the process or an exception.
 * contract_failed joins condition, message and position into one text and passes it to a single
 * process-wide handler, which logs it before looking at the policy, so the report is written under
 * each policy. The policy and the violation flag sit in that handler behind one mutex.
 */
#include "common/contract.h"

#include "common/logger.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace common::contract {

namespace {

// Deliberately no std::exception: code that turns std::exception into error codes lets it pass.
class ContractViolation {};

std::string build_message(std::string_view condition, std::string_view message, std::string_view file, int line) {
    std::ostringstream text;
    text << message << '\n' << file << ':' << line << " \"" << condition << '"';
    return text.str();
}

class ContractViolationHandler {
public:
    static ContractViolationHandler& instance() {
        // Built on the first call, with initialisation the language makes thread-safe, so a check
        // that fails during start-up still finds a handler.
        static ContractViolationHandler handler;
        return handler;
    }

    void handle_violation(const std::string& text, bool /*unused*/) {
        SR_LOG_AS(logging::error, logging::attributes::SeverityLevel::error,
                  "void {anonymous}::ContractViolationHandler::handle_violation(const string&, bool)")
            << '\n' << "Contract violation. " << text << '\n';

        // Works on a copy so that the mutex is free again: setting the flag below locks it anew,
        // and std::mutex is not recursive.
        const ContractViolationPolicy current = policy();
        switch (current) {
        case ContractViolationPolicy::terminate_process:
            std::terminate();
        case ContractViolationPolicy::print_and_throw:
            std::cerr << '\n' << "Contract violation. " << text << '\n' << std::flush;
            {
                const std::lock_guard lock(m_mutex);
                m_violation_occurred = true;
            }
            throw ContractViolation();
        case ContractViolationPolicy::throw_violation:
            throw ContractViolation();
        }
    }

    ContractViolationPolicy policy() {
        const std::lock_guard lock(m_mutex);
        return m_policy;
    }

    ContractViolationPolicy exchange_policy(ContractViolationPolicy policy) {
        const std::lock_guard lock(m_mutex);
        // Reading and writing under one lock makes the returned value the one this call replaced,
        // so a caller can restore it.
        const ContractViolationPolicy previous = m_policy;
        m_policy = policy;
        return previous;
    }

    bool violation_occurred() {
        const std::lock_guard lock(m_mutex);
        return m_violation_occurred;
    }

    void clear_violation() {
        const std::lock_guard lock(m_mutex);
        m_violation_occurred = false;
    }

private:
    ContractViolationHandler() = default;

    std::mutex m_mutex;
    ContractViolationPolicy m_policy = ContractViolationPolicy::terminate_process;
    bool m_violation_occurred = false;
};

}  // namespace

ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy) {
    return ContractViolationHandler::instance().exchange_policy(policy);
}

namespace testability {

bool contract_violation_occured() { return ContractViolationHandler::instance().violation_occurred(); }

void clear_violation_flag() { ContractViolationHandler::instance().clear_violation(); }

}  // namespace testability

namespace detail {

void contract_failed(std::string_view condition, std::string_view message, std::string_view file, int line) {
    ContractViolationHandler::instance().handle_violation(build_message(condition, message, file, line), false);
}

}  // namespace detail

}  // namespace common::contract
