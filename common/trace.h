#pragma once
// Per-class trace domains and scoped traces. A traced class T derives non-publicly from
// TraceDomain<T>; its domain ("seq_relay::ReadBuffer") and the high-frequency twin
// ("hftrace::seq_relay::ReadBuffer") are resolved against the trace configuration once per
// process, at first use, and bound for good to a do-nothing context or to one that hands
// formatted lines to the "tracing" thread. Any thread may trace; a Trace object belongs to the
// scope and thread that made it. Contexts are shared (std::shared_ptr) and immutable.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace common::diagnostics::tracing {

namespace details {

// Prefix of the high-frequency twin of every domain.
constexpr char HFTRACE_PREFIX[] = "hftrace::";

// Writer of one domain; "name" is the function name given to the trace.
class TraceContext {
public:
    virtual void write_entry(const std::string& name) = 0;
    virtual void write_exit(const std::string& name) = 0;
    virtual void write_exit(const std::string& name, std::chrono::nanoseconds elapsed) = 0;
    virtual void write_message(const std::string& name, const std::string& message) = 0;
    // The function is called once, on the calling thread, and only by an enabled context.
    virtual void write_message(const std::string& name, std::function<std::string()> message) = 0;
    virtual void write_message(const std::string& name,
                               const std::string& message,
                               std::chrono::nanoseconds elapsed) = 0;
    virtual bool is_active() const = 0;
    virtual ~TraceContext() = default;
};

// Looks `domain` up in the trace configuration and makes its context; never fails (an
// unconfigured domain gets the shared disabled context).
std::shared_ptr<TraceContext> create_trace_context(std::string domain);

// A resolved domain with its activity cached, so a disabled trace needs no virtual call.
struct ResolvedDomain {
    std::shared_ptr<TraceContext> context;
    bool active;
};

// The domain name of a class (demangled, without "class " and "struct "), optionally behind
// HFTRACE_PREFIX, resolved.
ResolvedDomain resolve_domain(const std::type_info& type, bool high_frequency);

// The domain name of a class without resolving it.
std::string trace_domain_name(const std::type_info& type);

}  // namespace details

template <typename T>
class TraceDomain;

// One scoped trace: entry line on construction, exit line (with the elapsed time when timed)
// on destruction, message lines in between.
class Trace {
public:
    Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed);
    ~Trace() noexcept {
        if (m_context) {
            write_exit_line();
        }
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    Trace(Trace&&) = delete;
    Trace& operator=(Trace&&) = delete;

    void message(const std::string& text) {
        if (m_context) {
            m_context->write_message(m_name, text);
        }
    }
    // Evaluated only when the domain writes.
    void message(std::function<std::string()> text) {
        if (m_context) {
            m_context->write_message(m_name, std::move(text));
        }
    }
    // With the elapsed time when the trace is timed, else a plain message.
    void timed_message(const std::string& text);

private:
    template <typename>
    friend class TraceDomain;
    struct InactiveTag {};
    // A trace in a disabled domain: holds nothing and writes nothing.
    explicit Trace(InactiveTag) noexcept : m_timed(false) {}

    void write_exit_line() noexcept;

    std::shared_ptr<details::TraceContext> m_context;
    std::string m_name;
    bool m_timed;
    std::chrono::system_clock::time_point m_start{};
};

// Stateless base of every traced class T; the domain is named after T.
template <typename T>
class TraceDomain {
public:
    static std::shared_ptr<details::TraceContext> get_trace_context() { return domain().context; }
    static std::shared_ptr<details::TraceContext> get_hftrace_context() { return hf_domain().context; }

    static Trace create_trace(std::string function) { return open(domain(), std::move(function)); }
    // A literal names the function without building a string while the domain is silent.
    static Trace create_trace(const char* function) { return open(domain(), function); }
    static Trace create_hftrace(std::string function) { return open(hf_domain(), std::move(function)); }
    static Trace create_hftrace(const char* function) { return open(hf_domain(), function); }

    // One message line without a scope.
    static void write_trace(const std::string& function, const std::string& message) {
        const auto& resolved = domain();
        if (resolved.active) {
            resolved.context->write_message(function, message);
        }
    }
    // One lazy message line in the twin; the text is built only when the twin writes.
    static void write_hftrace(const std::string& function, std::function<std::string()> message) {
        const auto& resolved = hf_domain();
        if (resolved.active) {
            resolved.context->write_message(function, std::move(message));
        }
    }

private:
    template <typename Name>
    static Trace open(const details::ResolvedDomain& resolved, Name&& function) {
        if (!resolved.active) {
            return Trace(Trace::InactiveTag{});
        }
        return Trace(resolved.context, std::string(std::forward<Name>(function)), false);
    }

    static const details::ResolvedDomain& domain() {
        static const details::ResolvedDomain context = details::resolve_domain(typeid(T), false);
        return context;
    }
    static const details::ResolvedDomain& hf_domain() {
        static const details::ResolvedDomain context = details::resolve_domain(typeid(T), true);
        return context;
    }
};

// Front of TraceDomain<T> for code that traces in the domain of T without deriving from it:
// the exported classes and the tag types of the one-shot queries.
template <typename T>
class TraceDomainHelper : protected TraceDomain<T> {
public:
    using TraceDomain<T>::create_trace;
    using TraceDomain<T>::create_hftrace;
    using TraceDomain<T>::write_trace;
};

// Returns once every trace line posted before the call has been written.
void flush();

}  // namespace common::diagnostics::tracing
