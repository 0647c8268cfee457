#pragma once
// Contract checks for preconditions and invariants. A failed check is logged at error severity
// and then handled by the process-wide policy: end the process (the default), throw, or print,
// flag and throw. What is thrown is no std::exception, so only a catch-all handler sees it.
// Any thread may fail a check or change the policy.
//
//     SR_CONTRACT_CHECK(m_read_tag == read.read_tag, "Tried to complete read on the wrong coordinator");
//
// The message is evaluated only once the condition has been found false.

#include <string_view>

namespace common::contract {

enum class ContractViolationPolicy : int {
    terminate_process = 0,
    throw_violation = 1,
    print_and_throw = 2,
};

/// Stores the policy and returns the previous one.
ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy);

namespace testability {
/// Whether a violation was handled under print_and_throw since the flag was last cleared.
bool contract_violation_occured();
void clear_violation_flag();
}  // namespace testability

namespace detail {

/// Reports a failed check; returns to the caller only under a policy other than the three above.
void contract_failed(std::string_view condition, std::string_view message, std::string_view file, int line);

/// "common/active_object.cpp" -> "common/active_object".
constexpr std::string_view source_path(std::string_view file) noexcept {
    const auto dot = file.rfind('.');
    const auto slash = file.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return file;
    }
    return file.substr(0, dot);
}

}  // namespace detail

}  // namespace common::contract

/// Checks a condition at a given line, for checks whose reported position is fixed.
#define SR_CONTRACT_CHECK_AT(condition, message, line)                                                      \
    do {                                                                                                    \
        if (!(condition)) [[unlikely]] {                                                                    \
            ::common::contract::detail::contract_failed(                                                    \
                #condition, (message), ::common::contract::detail::source_path(__FILE__), (line));          \
        }                                                                                                   \
    } while (false)

#define SR_CONTRACT_CHECK(condition, message) SR_CONTRACT_CHECK_AT(condition, message, __LINE__)
