#pragma once
// Test helper: runs code with contract violations thrown instead of ending the process.

#include "common/contract.h"

#include <exception>
#include <functional>

namespace test_support {

// True when the action failed a contract check (what a violation throws is no std::exception).
inline bool violates_contract(const std::function<void()>& action) {
    using common::contract::ContractViolationPolicy;
    const auto previous = common::contract::set_contract_violation_policy(ContractViolationPolicy::throw_violation);
    bool violated = false;
    try {
        action();
    } catch (const std::exception&) {
    } catch (...) {
        violated = true;
    }
    common::contract::set_contract_violation_policy(previous);
    return violated;
}

}  // namespace test_support
