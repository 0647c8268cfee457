/*
 * Connects Boost.Log's process-wide core to a string in memory, so a test can log through the
 * normal macros and read the result. The constructor builds and registers the sink, text() and
 * lines() can be called at any time after that, and the destructor unregisters it. The formatter
 * given at construction decides the layout.
 */
#pragma once
// Test helper: a sink attached to the logging core for the lifetime of the object, writing every
// record it accepts into a string, one line per record.

#include "common/severity_level.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace test_support {

/// Writes "<channel>|<severity>|<function>|<message>" for each record.
inline void format_fields(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    namespace logging = common::logging;
    stream << record[logging::log_channel] << '|' << record[logging::severity] << '|' << record[logging::function]
           << '|' << record[boost::log::expressions::smessage];
}

class LogCapture {
public:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

    explicit LogCapture(boost::log::formatter formatter = &format_fields)
        : m_stream(boost::make_shared<std::ostringstream>()), m_sink(boost::make_shared<Sink>()) {
        m_sink->locked_backend()->add_stream(m_stream);
        // Flushes after each record, so the text does not lag behind the logging calls.
        m_sink->locked_backend()->auto_flush(true);
        // Set before the sink is registered, so no record can arrive while the layout is still the
        // default one.
        m_sink->set_formatter(std::move(formatter));
        boost::log::core::get()->add_sink(m_sink);
    }
    // The core shares ownership of the sink, so without this call it would go on collecting
    // records after the object is gone.
    ~LogCapture() { boost::log::core::get()->remove_sink(m_sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        m_sink->flush();
        return m_stream->str();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(text());
        // Splits at every newline, so a message that itself contains newlines yields several
        // entries.
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

private:
    boost::shared_ptr<std::ostringstream> m_stream;
    boost::shared_ptr<Sink> m_sink;
};

}  // namespace test_support
