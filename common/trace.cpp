/*
 * Resolves a class's trace domain to a writer and turns scoped traces into posted lines.
 * resolve_domain builds the name from type information, asks TraceConfiguration for its mode and
 * pairs the context with its cached activity. A Trace keeps the context only if it is active, so a
 * null m_context marks silence in all later steps. EnabledTraceContext formats each line on the
 * calling thread and hands it to the process-wide ActiveTraceContext.
 */
#include "common/trace.h"

#include "common/active_trace_context.h"
#include "common/logger.h"
#include "common/trace_configuration.h"
#include "common/trace_contexts.h"

#include <boost/log/core/core.hpp>
#include <cxxabi.h>

#include <cstdlib>

namespace common::diagnostics::tracing {

namespace {

// Each search restarts at the beginning, so a match formed by an erase is removed too. The word
// must not be empty, or find would succeed forever. "Box<struct Item>" without "struct " becomes
// "Box<Item>".
void erase_all(std::string& text, const std::string& word) {
    for (auto position = text.find(word); position != std::string::npos; position = text.find(word)) {
        text.erase(position, word.size());
    }
}

// Would a record of the verbose channel logger at its default severity reach the core now?
bool verbose_log_open() {
    auto core = boost::log::core::get();
    if (!core->get_logging_enabled()) {
        return false;
    }
    // The probe record is dropped unwritten.
    const boost::log::record probe = common::logging::verbose::get().open_record();
    return static_cast<bool>(probe);
}

}  // namespace

namespace details {

std::string trace_domain_name(const std::type_info& type) {
    int status = 0;
    // Given a null buffer, the demangler allocates the result with malloc, so it is copied into
    // name and then freed here. On failure the raw type name is used and free ignores the null
    // pointer.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    std::free(demangled);
    erase_all(name, "class ");
    erase_all(name, "struct ");
    return name;
}

std::shared_ptr<TraceContext> create_trace_context(std::string domain) {
    const auto& configuration = TraceConfiguration::instance();
    const TraceMode mode = configuration.get_domain_trace_mode(domain);
    switch (mode) {
    case TraceMode::none:
    case TraceMode::exclude: return configuration.disabled_context();
    case TraceMode::verbose_log:
        // Probed once: TraceDomain keeps the result in a static, so opening the verbose channel
        // later does not wake a domain already resolved as silent.
        if (!verbose_log_open()) {
            return configuration.disabled_context();
        }
        break;
    default: break;
    }
    return std::make_shared<EnabledTraceContext>(domain, mode);
}

ResolvedDomain resolve_domain(const std::type_info& type, bool high_frequency) {
    std::string name = trace_domain_name(type);
    if (high_frequency) {
        name.insert(0, HFTRACE_PREFIX);
    }
    auto context = create_trace_context(std::move(name));
    // Read before the return, whose first initialiser moves context away and leaves it null.
    const bool active = context->is_active();
    return ResolvedDomain{std::move(context), active};
}

}  // namespace details

Trace::Trace(std::shared_ptr<details::TraceContext> context, std::string name, bool timed)
    : m_context(std::move(context)), m_name(std::move(name)), m_timed(timed) {
    // A silent context is dropped at once: nothing further to write.
    if (!m_context || !m_context->is_active()) {
        m_context.reset();
        return;
    }
    if (m_timed) {
        // Taken before the entry line is written, so the elapsed time includes writing that line.
        m_start = std::chrono::system_clock::now();
    }
    m_context->write_entry(m_name);
}

void Trace::write_exit_line() noexcept {
    try {
        if (m_timed) {
            m_context->write_exit(m_name, std::chrono::system_clock::now() - m_start);
        } else {
            m_context->write_exit(m_name);
        }
    } catch (...) {
        // A trace must never take its scope down.
    }
}

void Trace::timed_message(const std::string& text) {
    if (!m_context) {
        return;
    }
    if (m_timed) {
        m_context->write_message(m_name, text, std::chrono::system_clock::now() - m_start);
    } else {
        m_context->write_message(m_name, text);
    }
}

// With the separator stored here, domain "seq_relay::ReadBuffer" and function "open" give
// "seq_relay::ReadBuffer::open".
EnabledTraceContext::EnabledTraceContext(const std::string& domain, TraceMode mode)
    : m_domain_prefix(domain + "::"), m_mode(mode) {}

void EnabledTraceContext::post(Tag tag, const std::string& name, const std::string* extra) {
    // A trace may still end while static objects are being destroyed; its line is dropped once the
    // output is gone.
    if (ActiveTraceContext::destroyed()) {
        return;
    }
    auto& output = ActiveTraceContext::instance();
    // The caller picks the tag as a pointer to member; its text is read from the output object
    // here.
    const std::string& tag_text = output.*tag;
    const std::string full_name = m_domain_prefix + name;
    output.post_message(m_mode, extra != nullptr ? output.decorate_output(tag_text, full_name, *extra)
                                                 : output.decorate_output(tag_text, full_name));
}

void EnabledTraceContext::write_entry(const std::string& name) {
    post(&ActiveTraceContext::m_entry_tag, name, nullptr);
}

void EnabledTraceContext::write_exit(const std::string& name) {
    post(&ActiveTraceContext::m_exit_tag, name, nullptr);
}

void EnabledTraceContext::write_exit(const std::string& name, std::chrono::nanoseconds elapsed) {
    const std::string extra = create_timestamp(elapsed);
    post(&ActiveTraceContext::m_exit_tag, name, &extra);
}

void EnabledTraceContext::write_message(const std::string& name, const std::string& message) {
    post(&ActiveTraceContext::m_message_tag, name, &message);
}

void EnabledTraceContext::write_message(const std::string& name, std::function<std::string()> message) {
    // Runs before the line is posted, so whatever the function captured by reference need only
    // live through this call.
    const std::string text = message();
    post(&ActiveTraceContext::m_message_tag, name, &text);
}

void EnabledTraceContext::write_message(const std::string& name,
                                        const std::string& message,
                                        std::chrono::nanoseconds elapsed) {
    const std::string extra = message + " " + create_timestamp(elapsed);
    post(&ActiveTraceContext::m_message_tag, name, &extra);
}

}  // namespace common::diagnostics::tracing
