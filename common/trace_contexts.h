#pragma once
// The two writers of a trace domain, internal to tracing. One DisabledTraceContext serves
// every silent domain; an EnabledTraceContext formats lines on the calling thread and posts
// them to the "tracing" thread. Both are immutable and shared by all threads.

#include "common/active_trace_context.h"
#include "common/trace.h"
#include "common/trace_mode.h"

#include <string>

namespace common::diagnostics::tracing {

class DisabledTraceContext final : public details::TraceContext {
public:
    void write_entry(const std::string&) override {}
    void write_exit(const std::string&) override {}
    void write_exit(const std::string&, std::chrono::nanoseconds) override {}
    void write_message(const std::string&, const std::string&) override {}
    void write_message(const std::string&, std::function<std::string()>) override {}
    void write_message(const std::string&, const std::string&, std::chrono::nanoseconds) override {}
    bool is_active() const override { return false; }
};

class EnabledTraceContext final : public details::TraceContext {
public:
    // `mode` is an output: never none or exclude.
    EnabledTraceContext(const std::string& domain, TraceMode mode);

    void write_entry(const std::string& name) override;
    void write_exit(const std::string& name) override;
    void write_exit(const std::string& name, std::chrono::nanoseconds elapsed) override;
    void write_message(const std::string& name, const std::string& message) override;
    void write_message(const std::string& name, std::function<std::string()> message) override;
    void write_message(const std::string& name,
                       const std::string& message,
                       std::chrono::nanoseconds elapsed) override;
    bool is_active() const override { return true; }

private:
    // One of the tag members of ActiveTraceContext.
    using Tag = const std::string ActiveTraceContext::*;
    void post(Tag tag, const std::string& name, const std::string* extra);

    std::string m_domain_prefix;
    TraceMode m_mode;
};

}  // namespace common::diagnostics::tracing
