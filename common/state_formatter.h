#pragma once
// Formatters of a collected state report: JSON (members in the order written, a repeated key
// replaced where it stands) and indented plain text. Stateless function objects; any number of
// threads may run them at once on different record vectors.

#include "common/state_logger.h"
#include "common/trace.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <vector>

namespace common::diagnostics::state {

// Fills `object` with the records from `index` up to the end of the section and returns the
// index of the section's end record (or the index past the records). Throws
// std::runtime_error for a value of a type a report cannot hold.
std::size_t read_section_to_json(rapidjson::Value& object,
                                 rapidjson::Document::AllocatorType& allocator,
                                 const std::vector<StateRecord>& records,
                                 std::size_t index);

// "\n" followed by the report as one pretty-printed JSON object (four-space indents); NaN and
// infinities become null. Throws std::runtime_error("malformed state_table") for unbalanced
// sections.
class JsonFormatter : tracing::TraceDomain<JsonFormatter> {
public:
    std::string operator()(const std::vector<StateRecord>& records) const;
};

// "\n" followed by one line per section name and per "key: value", four blanks per level.
// Sections left open are accepted; an end without a start throws std::runtime_error.
class IndentationFormatter : tracing::TraceDomain<IndentationFormatter> {
public:
    std::string operator()(const std::vector<StateRecord>& records) const;
};

}  // namespace common::diagnostics::state
