#include "common/format_options.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>

#include <array>
#include <string>
#include <utility>

namespace common::logging {

namespace {

namespace expr = boost::log::expressions;

enum Part : unsigned {
    thread_id_part = 1,
    function_part = 2,
    severity_part = 4,
    channel_part = 8,
    time_stamp_part = 16,
};

// Narrow messages, or wide ones converted by the stream. Each type is tried on its own: Boost.Log's
// lookup over a list of types initialises shared state lazily in a way thread checkers flag.
void format_message(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    const auto& name = expr::tag::message::get_name();
    if (const auto text = boost::log::extract<std::string>(name, record.attribute_values())) {
        stream << text.get();
    } else if (const auto wide = boost::log::extract<std::wstring>(name, record.attribute_values())) {
        stream << wide.get();
    }
}

// Composes the layout for one key at compile time, so a record goes through no flag tests.
template <unsigned Key>
boost::log::formatter make_formatter() {
    auto with_time_stamp = [](auto e) {
        if constexpr ((Key & time_stamp_part) != 0) {
            return e << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f ");
        } else {
            return e;
        }
    };
    auto with_channel = [](auto e) {
        if constexpr ((Key & channel_part) != 0) {
            return e << "[kvr/" << log_channel << "] ";
        } else {
            return e;
        }
    };
    auto with_severity = [](auto e) {
        if constexpr ((Key & severity_part) != 0) {
            return e << "{" << severity << "} ";
        } else {
            return e;
        }
    };
    auto with_function = [](auto e) {
        if constexpr ((Key & function_part) != 0) {
            return e << expressions::pretty_function() << ": ";
        } else {
            return e;
        }
    };
    auto with_thread_id = [](auto e) {
        if constexpr ((Key & thread_id_part) != 0) {
            return e << "(thread: " << thread_id << ") ";
        } else {
            return e;
        }
    };
    return with_thread_id(with_function(with_severity(with_channel(with_time_stamp(expr::stream))))) <<
           expr::wrap_formatter(&format_message);
}

template <unsigned... Keys>
constexpr auto formatter_table(std::integer_sequence<unsigned, Keys...>) {
    return std::array<boost::log::formatter (*)(), sizeof...(Keys)>{&make_formatter<Keys>...};
}

}  // namespace

boost::log::formatter CreateLogFormatters(const FormatterSettings& settings) {
    static constexpr auto table = formatter_table(std::make_integer_sequence<unsigned, 32>());
    const unsigned key = (settings.show_time_stamp ? time_stamp_part : 0U) | (settings.show_channel ? channel_part : 0U) |
                         (settings.show_severity ? severity_part : 0U) | (settings.show_function ? function_part : 0U) |
                         (settings.show_thread_id ? thread_id_part : 0U);
    return table[key]();
}

void expressions::detail::format_pretty_function(const boost::log::record_view& record,
                                                 boost::log::formatting_ostream& stream) {
    const auto value = boost::log::extract<std::string>(attributes::names::function(), record.attribute_values());
    if (!value) {
        return;
    }
    std::string name = value.get();
    const auto open_paren = name.find('(');
    if (open_paren == std::string::npos) {
        stream << name;
        return;
    }
    name.erase(open_paren);
    const auto first_less = name.find('<');
    const auto last_greater = name.rfind('>');
    if (first_less != std::string::npos && last_greater != std::string::npos) {
        if (last_greater > first_less) {
            name.erase(first_less + 1, last_greater - first_less - 1);
        } else {
            name.erase(first_less + 1);
        }
    }
    const auto last_blank = name.rfind(' ');
    if (last_blank != std::string::npos) {
        name.erase(0, last_blank + 1);
    }
    stream << name;
}

}  // namespace common::logging
