/*
 * Keeps provider pointers grouped by name and turns them into one flat list of records on request.
 * The free register_provider adds a pointer and hands back a token, whose destructor takes the
 * same pointer and name out again. get_state walks the registry under the mutex, and request_state
 * passes its result to the formatter.
 */
#include "common/state_context.h"

#include "common/concrete_state_logger.h"
#include "common/thread_exit.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace common::diagnostics::state::context {

RegisteredProviderToken::RegisteredProviderToken(StateProvider* provider, const std::string& name)
    : m_provider(provider), m_name(name) {}

// The source ends up with a null provider, so its destructor does nothing and the registration is
// ended once, by the new token.
RegisteredProviderToken::RegisteredProviderToken(RegisteredProviderToken&& other) noexcept
    : m_provider(std::exchange(other.m_provider, nullptr)), m_name(std::move(other.m_name)) {
    other.m_name.clear();
}

RegisteredProviderToken& RegisteredProviderToken::operator=(RegisteredProviderToken&& other) noexcept {
    std::swap(m_provider, other.m_provider);
    m_name.swap(other.m_name);
    return *this;
}

RegisteredProviderToken::~RegisteredProviderToken() {
    if (m_provider != nullptr) {
        try {
            StateLogging::context().unregister_provider(m_provider, m_name);
        } catch (...) {
            // Tracing ran out of memory: the provider must still leave the registry.
            StateLogging::context().remove_registration(m_provider, m_name);
        }
    }
}

StateLogging& StateLogging::context() {
    static StateLogging the_registry;
    return the_registry;
}

void StateLogging::register_provider(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("register_provider");
    trace.message(name);
    // Taken after the trace is made and released before the trace is destroyed, so tracing stays
    // outside the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicates are kept: a provider registered twice under a name is reported twice and needs
    // two removals.
    m_providers[name].push_back(provider);
}

void StateLogging::unregister_provider(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("unregister_provider");
    remove_registration(provider, name);
}

void StateLogging::remove_registration(StateProvider* provider, const std::string& name) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_providers.find(name);
    if (entry == m_providers.end()) {
        return;
    }
    auto& providers = entry->second;
    const auto found = std::find(providers.begin(), providers.end(), provider);
    if (found != providers.end()) {
        providers.erase(found);
    }
}

std::vector<StateRecord> StateLogging::get_state() {
    auto trace = create_trace("get_state");
    std::vector<StateRecord> records;
    detail::ConcreteStateLogger logger(records);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [name, providers] : m_providers) {
        for (const StateProvider* provider : providers) {
            // The address is decimal: two providers of "net" at 4096 and 8192 give "net_4096" and
            // "net_8192". Once one of them leaves, the other is plain "net" again.
            const std::string section_name =
                providers.size() == 1
                    ? name
                    : name + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(provider));
            // Lives to the end of the iteration, so the error entries logged in the handlers below
            // still fall inside this provider's section, after whatever it logged before throwing.
            const auto section = logger.create_child_section(section_name);
            try {
                provider->report_state(logger);
            } catch (const ThreadExit&) {
                // Must come before the general handlers, which would otherwise swallow the request
                // to end the thread. The records gathered so far are dropped and the guard
                // releases the mutex.
                throw;
            } catch (const std::exception& error) {
                logger.log("exception reporting state", std::string(error.what()));
            } catch (...) {
                logger.log("error reporting state", std::string("unknown"));
            }
        }
    }
    return records;
}

RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name) {
    StateLogging::context().register_provider(provider, name);
    return RegisteredProviderToken(provider, name);
}

std::string request_state(const std::function<std::string(const std::vector<StateRecord>&)>& formatter) {
    const std::vector<StateRecord> records = StateLogging::context().get_state();
    return formatter(records);
}

}  // namespace common::diagnostics::state::context
