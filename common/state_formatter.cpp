/*
 * Renders the flat record list either as JSON or as indented text. The JSON path first builds a
 * RapidJSON tree, with one recursive read_section_to_json call per nested section and the record
 * index handed from call to call, then prints it. The text path is a single loop that tracks the
 * nesting with a depth counter. Both paths accept the same value types, but an empty value becomes
 * null in JSON and nothing in text.
 */
#include "common/state_formatter.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace common::diagnostics::state {

namespace {

// Being noreturn, it lets to_json and to_text end without a return value.
[[noreturn]] void throw_invalid_type(const boost::any& value) {
    throw std::runtime_error(std::string("invalid type held as state record value: ") + value.type().name());
}

rapidjson::Value to_json(const boost::any& value, rapidjson::Document::AllocatorType& allocator) {
    if (value.empty()) {
        return rapidjson::Value(rapidjson::kNullType);
    }
    // The type must match exactly, with no numeric conversion: an int is rejected although it
    // would fit in a long.
    const auto& type = value.type();
    if (type == typeid(bool)) {
        return rapidjson::Value(boost::any_cast<bool>(value));
    }
    if (type == typeid(long)) {
        return rapidjson::Value(static_cast<std::int64_t>(boost::any_cast<long>(value)));
    }
    if (type == typeid(unsigned long)) {
        return rapidjson::Value(static_cast<std::uint64_t>(boost::any_cast<unsigned long>(value)));
    }
    if (type == typeid(double)) {
        const double number = boost::any_cast<double>(value);
        // JSON has no NaN or infinity.
        return std::isfinite(number) ? rapidjson::Value(number) : rapidjson::Value(rapidjson::kNullType);
    }
    if (type == typeid(std::string)) {
        const auto& text = boost::any_cast<const std::string&>(value);
        // Passing the allocator copies the characters, so the tree does not point into the
        // records; the explicit length keeps embedded null characters.
        return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    }
    throw_invalid_type(value);
}

std::string to_text(const boost::any& value) {
    if (value.empty()) {
        return {};
    }
    const auto& type = value.type();
    if (type == typeid(bool)) {
        return boost::any_cast<bool>(value) ? "true" : "false";
    }
    if (type == typeid(long)) {
        return std::to_string(boost::any_cast<long>(value));
    }
    if (type == typeid(unsigned long)) {
        return std::to_string(boost::any_cast<unsigned long>(value));
    }
    if (type == typeid(double)) {
        // "%f" writes six decimals, so 0.5 gives "0.500000". The largest double has 309 digits
        // before the point; with sign, point, decimals and terminator that is 318 characters,
        // which fits.
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), "%f", boost::any_cast<double>(value));
        return buffer;
    }
    if (type == typeid(std::string)) {
        return boost::any_cast<const std::string&>(value);
    }
    throw_invalid_type(value);
}

// Appends the member, or replaces the value of an existing one where it stands.
void set_member(rapidjson::Value& object,
                const std::string& name,
                rapidjson::Value&& value,
                rapidjson::Document::AllocatorType& allocator) {
    const auto length = static_cast<rapidjson::SizeType>(name.size());
    // Borrows the characters of name for the lookup only; a newly added member gets its own copy
    // below.
    const rapidjson::Value key(rapidjson::StringRef(name.data(), length));
    // Compared as const iterators: RapidJSON's comparison takes one, which makes C++20 find a
    // comparison of two mutable ones ambiguous.
    const rapidjson::Value::MemberIterator existing = object.FindMember(key);
    if (existing != rapidjson::Value::ConstMemberIterator(object.MemberEnd())) {
        // RapidJSON assignment moves the value. The old one is replaced whole, so of two sections
        // with the same name in one parent only the later one's contents survive.
        existing->value = value;
    } else {
        object.AddMember(rapidjson::Value(name.data(), length, allocator), value, allocator);
    }
}

}  // namespace

std::size_t read_section_to_json(rapidjson::Value& object,
                                 rapidjson::Document::AllocatorType& allocator,
                                 const std::vector<StateRecord>& records,
                                 std::size_t index) {
    for (; index < records.size(); ++index) {
        const StateRecord& record = records[index];
        switch (record.type) {
        case StateRecordType::section_start: {
            rapidjson::Value child(rapidjson::kObjectType);
            // The call returns the index of the child's end record and the loop's increment steps
            // over it: with a start at 0, a value at 1 and the end at 2, it returns 2 and reading
            // goes on at 3. If the end is absent it returns records.size(), and the increment
            // pushes the index past that.
            index = read_section_to_json(child, allocator, records, index + 1);
            set_member(object, record.name, std::move(child), allocator);
            break;
        }
        case StateRecordType::section_end: return index;
        case StateRecordType::value: set_member(object, record.name, to_json(record.value, allocator), allocator); break;
        default: break;
        }
    }
    return index;
}

std::string JsonFormatter::operator()(const std::vector<StateRecord>& records) const {
    auto trace = create_trace("operator()");
    rapidjson::Document root(rapidjson::kObjectType);
    // Only balanced input ends exactly at records.size(). A stray end record at the top level
    // returns its own, smaller index, and an unclosed section gives a larger one.
    if (read_section_to_json(root, root.GetAllocator(), records, 0) != records.size()) {
        throw std::runtime_error("malformed state_table");
    }
    rapidjson::StringBuffer buffer;
    buffer.Put('\n');
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    root.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string IndentationFormatter::operator()(const std::vector<StateRecord>& records) const {
    auto trace = create_trace("operator()");
    std::ostringstream out;
    out << '\n';
    std::size_t depth = 0;
    std::string indentation;
    for (const StateRecord& record : records) {
        switch (record.type) {
        case StateRecordType::section_start:
            // Written before the depth grows, so the name stands one level left of its contents;
            // at depth 2 the contents are indented by eight blanks.
            out << indentation << record.name << '\n';
            ++depth;
            indentation.assign(4 * depth, ' ');
            break;
        case StateRecordType::section_end:
            // The depth is unsigned, so decrementing it at zero would wrap to a huge indentation.
            if (depth == 0) {
                throw std::runtime_error("Malformed StateTable detected while formatting.");
            }
            --depth;
            indentation.assign(4 * depth, ' ');
            break;
        case StateRecordType::value: out << indentation << record.name << ": " << to_text(record.value) << '\n'; break;
        default: break;
        }
    }
    return out.str();
}

}  // namespace common::diagnostics::state
