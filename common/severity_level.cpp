/*
 * Converts severity levels to text and back and prints them on streams, with get_severity_by_name
 * accepting exactly the six words that to_string gives for the named levels.
 */
#include "common/severity_level.h"

#include <array>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace common::logging::attributes {

const char* to_string(SeverityLevel level) noexcept {
    switch (level) {
    case SeverityLevel::trace: return "trace";
    case SeverityLevel::verbose: return "verbose";
    case SeverityLevel::message: return "message";
    case SeverityLevel::info: return "info";
    case SeverityLevel::warning: return "warning";
    case SeverityLevel::error: return "error";
    }
    // Reached only by a value cast from outside the enumerators; get_severity_by_name rejects this
    // word, so it cannot be read back.
    return "unknown";
}

SeverityLevel get_severity_by_name(const std::string& name) {
    // Must be kept in step with to_string by hand: a level added only there would print but throw
    // when parsed.
    static constexpr std::array<std::pair<const char*, SeverityLevel>, 6> by_name{{
        {"error", SeverityLevel::error},
        {"warning", SeverityLevel::warning},
        {"message", SeverityLevel::message},
        {"info", SeverityLevel::info},
        {"verbose", SeverityLevel::verbose},
        {"trace", SeverityLevel::trace},
    }};
    for (const auto& [text, level] : by_name) {
        if (name == text) {
            return level;
        }
    }
    throw std::runtime_error("unable to find severity for string: " + name);
}

std::ostream& operator<<(std::ostream& stream, SeverityLevel level) {
    return stream << to_string(level);
}

boost::log::attribute_name names::function() {
    static const boost::log::attribute_name name("Function");
    return name;
}

}  // namespace common::logging::attributes
