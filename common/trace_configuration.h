#pragma once
// Which trace domains write, and where: the process-wide table read from the file named by
// KVR_BASECALL_TRACE_CONFIG when it is first needed. It has no lock: it is filled (on the
// thread that sets tracing up) before domains are resolved, and read, once per domain, by
// domain resolution on any thread.

#include "common/trace.h"
#include "common/trace_mode.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace common::diagnostics::tracing {

// A trace configuration is a short list of domain names; a file larger than this, or anything
// but a regular file, is not read.
constexpr uint64_t TRACE_CONFIG_MAX_BYTES = 1024 * 1024;

class TraceConfiguration {
public:
    static TraceConfiguration& instance();

    // The mode of a domain name: excluded prefixes and names first, then the exact name, then
    // the longest prefix (never for a "hftrace::" twin). Excluded domains give none.
    TraceMode get_domain_trace_mode(const std::string& domain) const;

    // A trailing "*" makes `name` a prefix. The first mode given for a key stays. Throws
    // std::out_of_range for an empty name.
    void add_trace_domain_mode(std::string name, TraceMode mode);

    // Replaces the tables by a comma-separated list of names, all with the default mode.
    void set_enabled_trace_domains(const std::string& list);

    // Adds the entries of configuration text to the current tables.
    void configure_trace_domains_impl(std::istream& input);

    // Reads the file named by KVR_BASECALL_TRACE_CONFIG, only into empty tables, and only a
    // regular file of at most TRACE_CONFIG_MAX_BYTES, opened without blocking.
    void configure_domains_from_env_var();

    bool tables_empty() const;
    void clear_tables();
    TraceMode default_mode() const { return m_default_mode; }
    void set_default_mode(TraceMode mode) { m_default_mode = mode; }
    const std::shared_ptr<details::TraceContext>& disabled_context() const { return m_disabled_context; }

private:
    TraceConfiguration();

    std::map<std::string, TraceMode, std::greater<std::string>> m_prefix_domains;
    std::map<std::string, TraceMode, std::greater<std::string>> m_exact_domains;
    std::set<std::string, std::greater<std::string>> m_excluded_prefixes;
    std::set<std::string, std::greater<std::string>> m_excluded_domains;
    TraceMode m_default_mode = TraceMode::verbose_log;
    std::shared_ptr<details::TraceContext> m_disabled_context;
};

}  // namespace common::diagnostics::tracing
