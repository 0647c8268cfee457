#pragma once
// The process-wide registry of state providers and the request that renders them all. Any
// thread may register, unregister or request; one mutex guards the registry and is held while
// every provider's report_state runs, so report_state must not register, unregister or
// request. A provider is not owned: it must outlive the token of its registration.

#include "common/state_logger.h"
#include "common/trace.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace common::diagnostics::state::context {

// Move-only handle of one registration; destroying it ends the registration.
class RegisteredProviderToken {
public:
    RegisteredProviderToken() = default;
    // Stores both; registers nothing by itself.
    RegisteredProviderToken(StateProvider* provider, const std::string& name);
    RegisteredProviderToken(RegisteredProviderToken&& other) noexcept;
    // Exchanges the two registrations: the one held before goes to `other`, which ends it.
    RegisteredProviderToken& operator=(RegisteredProviderToken&& other) noexcept;
    RegisteredProviderToken(const RegisteredProviderToken&) = delete;
    RegisteredProviderToken& operator=(const RegisteredProviderToken&) = delete;
    ~RegisteredProviderToken();

private:
    StateProvider* m_provider = nullptr;
    std::string m_name;
};

class StateLogging : tracing::TraceDomain<StateLogging> {
public:
    static StateLogging& context();

    // `provider` must not be null.
    void register_provider(StateProvider* provider, const std::string& name);
    // Removes the first registration of `provider` under `name`; the name's entry stays.
    void unregister_provider(StateProvider* provider, const std::string& name);

    // One section per provider, names in byte order, providers in registration order. A name
    // with several providers gives "<name>_<address>" sections.
    std::vector<StateRecord> get_state();

    // The removal alone, without tracing.
    void remove_registration(StateProvider* provider, const std::string& name) noexcept;

private:
    StateLogging() = default;

    std::mutex m_mutex;
    std::map<std::string, std::vector<StateProvider*>> m_providers;
};

[[nodiscard]] RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name);

// Collects every provider's report and returns `formatter(records)`; the formatter runs after
// the registry lock has been released. Formatter exceptions reach the caller.
std::string request_state(const std::function<std::string(const std::vector<StateRecord>&)>& formatter);

}  // namespace common::diagnostics::state::context
