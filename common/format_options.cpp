#include "common/format_options.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>

#include <array>
#include <string>
#include <utility>

// The parts are plain functions composed by a small template rather than Boost.Log formatter
// expressions: those instantiate a deep expression template per layout, which made this file the
// slowest of the whole build. The text written is the same.

namespace common::logging {

namespace {

enum Part : unsigned {
    thread_id_part = 1,
    function_part = 2,
    severity_part = 4,
    channel_part = 8,
    time_stamp_part = 16,
};

using boost::log::formatting_ostream;
using boost::log::record_view;

template <typename T>
auto attribute(const record_view& record, const char* name) {
    return boost::log::extract<T>(name, record.attribute_values());
}

// Appends `value` zero-padded to `width` digits.
char* put_digits(char* out, unsigned long value, int width) {
    char* const end = out + width;
    for (char* at = end; at != out;) {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return end;
}

// "%Y-%m-%d %H:%M:%S.%f " of the local time stamp: microseconds, six digits.
void write_time_stamp(const record_view& record, formatting_ostream& stream) {
    const auto stamp = attribute<boost::posix_time::ptime>(record, "TimeStamp");
    if (!stamp || stamp.get().is_special()) {
        return;
    }
    const auto date = stamp.get().date().year_month_day();
    const auto time = stamp.get().time_of_day();
    char text[32];
    char* out = put_digits(text, date.year, 4);
    *out++ = '-';
    out = put_digits(out, date.month, 2);
    *out++ = '-';
    out = put_digits(out, date.day, 2);
    *out++ = ' ';
    out = put_digits(out, static_cast<unsigned long>(time.hours()), 2);
    *out++ = ':';
    out = put_digits(out, static_cast<unsigned long>(time.minutes()), 2);
    *out++ = ':';
    out = put_digits(out, static_cast<unsigned long>(time.seconds()), 2);
    *out++ = '.';
    // Scaled to microseconds whatever the library's clock resolution.
    const auto ticks = static_cast<unsigned long>(time.fractional_seconds());
    const auto per_second = static_cast<unsigned long>(boost::posix_time::time_duration::ticks_per_second());
    out = put_digits(out, per_second >= 1000000 ? ticks / (per_second / 1000000) : ticks * (1000000 / per_second), 6);
    *out++ = ' ';
    stream.write(text, out - text);
}

void write_channel(const record_view& record, formatting_ostream& stream) {
    stream << "[kvr/";
    if (const auto channel = attribute<std::string>(record, "Channel")) {
        stream << channel.get();
    }
    stream << "] ";
}

void write_severity(const record_view& record, formatting_ostream& stream) {
    stream << "{";
    if (const auto level = attribute<attributes::SeverityLevel>(record, "Severity")) {
        stream << attributes::to_string(level.get());
    }
    stream << "} ";
}

void write_function(const record_view& record, formatting_ostream& stream) {
    expressions::detail::format_pretty_function(record, stream);
    stream << ": ";
}

void write_thread_id(const record_view& record, formatting_ostream& stream) {
    stream << "(thread: ";
    if (const auto id = attribute<boost::log::attributes::current_thread_id::value_type>(record, "ThreadID")) {
        stream << id.get();
    }
    stream << ") ";
}

// Narrow messages, or wide ones converted by the stream. Each type is tried on its own: Boost.Log's
// lookup over a list of types initialises shared state lazily in a way thread checkers flag.
void write_message(const record_view& record, formatting_ostream& stream) {
    const auto& name = boost::log::expressions::tag::message::get_name();
    if (const auto text = boost::log::extract<std::string>(name, record.attribute_values())) {
        stream << text.get();
    } else if (const auto wide = boost::log::extract<std::wstring>(name, record.attribute_values())) {
        stream << wide.get();
    }
}

// One fixed layout per key: the parts are chosen at compile time, so a record goes through no
// flag tests.
template <unsigned Key>
void write_line(const record_view& record, formatting_ostream& stream) {
    if constexpr ((Key & time_stamp_part) != 0) {
        write_time_stamp(record, stream);
    }
    if constexpr ((Key & channel_part) != 0) {
        write_channel(record, stream);
    }
    if constexpr ((Key & severity_part) != 0) {
        write_severity(record, stream);
    }
    if constexpr ((Key & function_part) != 0) {
        write_function(record, stream);
    }
    if constexpr ((Key & thread_id_part) != 0) {
        write_thread_id(record, stream);
    }
    write_message(record, stream);
}

using LineWriter = void (*)(const record_view&, formatting_ostream&);

template <unsigned... Keys>
constexpr std::array<LineWriter, sizeof...(Keys)> layout_table(std::integer_sequence<unsigned, Keys...>) {
    return {&write_line<Keys>...};
}

}  // namespace

boost::log::formatter CreateLogFormatters(const FormatterSettings& settings) {
    static constexpr auto table = layout_table(std::make_integer_sequence<unsigned, 32>());
    const unsigned key = (settings.show_time_stamp ? time_stamp_part : 0U) | (settings.show_channel ? channel_part : 0U) |
                         (settings.show_severity ? severity_part : 0U) | (settings.show_function ? function_part : 0U) |
                         (settings.show_thread_id ? thread_id_part : 0U);
    return boost::log::formatter(table[key]);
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
