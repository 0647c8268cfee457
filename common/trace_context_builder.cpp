/*
 * Collects tracing settings and applies them to the output and the configuration in one step. The
 * setters only store values, so a setting made after the first initialise() has no effect.
 * initialise() gives ActiveTraceContext its writer, folder and file id, then sets the default mode
 * and loads the domains file if the tables are still empty.
 */
#include "common/trace_context_builder.h"

#include "common/active_trace_context.h"
#include "common/logger.h"
#include "common/trace_configuration.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <fstream>

using common::diagnostics::tracing::AbstractContextBuilder;
using common::diagnostics::tracing::TraceMode;

class ContextBuilder final : public AbstractContextBuilder {
public:
    AbstractContextBuilder& with_custom_trace_writer(std::function<void(const std::string&)> writer) override {
        m_custom_trace_writer = std::move(writer);
        return *this;
    }

    AbstractContextBuilder& with_trace_domains_file(std::string path) override {
        m_trace_domains_file = std::move(path);
        return *this;
    }

    AbstractContextBuilder& using_trace_output_folder(std::string folder) override {
        m_trace_output_folder = std::move(folder);
        return *this;
    }

    AbstractContextBuilder& with_trace_file_unique_id(int id) override {
        // A negative number leaves an earlier id in place.
        if (id >= 0) {
            m_trace_file_unique_id = std::to_string(id);
        }
        return *this;
    }

    // The added letters let an id begin or end with characters that portable_name refuses there:
    // "-7" is tested as "A-7a.txt" and accepted, while "run/7" fails on the slash.
    AbstractContextBuilder& with_trace_file_unique_id(std::string id) override {
        // The id becomes part of file names: keep it to a portable name.
        if (boost::filesystem::portable_name("A" + id + "a.txt")) {
            m_trace_file_unique_id = std::move(id);
        }
        return *this;
    }

    void initialise() override {
        bool expected = false;
        // Exactly one caller turns the flag from false to true. A concurrent caller returns at
        // once, without waiting for the settings to be applied.
        if (!m_initialised.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return;
        }
        auto& output = common::diagnostics::tracing::ActiveTraceContext::instance();
        output.set_custom_writer(m_custom_trace_writer);
        output.set_file_tracing_info(m_trace_output_folder, m_trace_file_unique_id);

        auto& configuration = common::diagnostics::tracing::TraceConfiguration::instance();
        // Comes before the file is parsed, since lines without a mode word take this default.
        configuration.set_default_mode(m_default_mode);
        if (m_trace_domains_file.empty()) {
            return;
        }
        std::ifstream file(m_trace_domains_file);
        // Checked before the tables, so an unreadable file is logged even when the environment's
        // entries would win. The flag stays set, so there is no second attempt.
        if (!file.is_open()) {
            SR_LOG_INFO << "Could not read trace configuration file: " << m_trace_domains_file;
            return;
        }
        // The environment's file, read first, takes precedence.
        if (configuration.tables_empty()) {
            configuration.configure_trace_domains_impl(file);
        }
    }

private:
    TraceMode m_default_mode = TraceMode::verbose_log;
    // Does nothing, so there is a callable writer even when none was given.
    std::function<void(const std::string&)> m_custom_trace_writer = [](const std::string&) {};
    std::string m_trace_domains_file;
    std::string m_trace_output_folder;
    std::string m_trace_file_unique_id;
    std::atomic<bool> m_initialised{false};
};

namespace common::diagnostics::tracing {

// Constructed on the first call; the language makes that initialisation happen once even with
// several threads.
AbstractContextBuilder& context() {
    static ContextBuilder the_builder;
    return the_builder;
}

}  // namespace common::diagnostics::tracing
