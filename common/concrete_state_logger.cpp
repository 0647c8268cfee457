/*
 * Flattens a nested report into one list of records, where a section is whatever lies between its
 * section_start and section_end. The logger and its sections append to the same vector, so the
 * order of calls and of section destruction is the order of the report. An inner section must
 * therefore be destroyed before the one around it.
 */
#include "common/concrete_state_logger.h"

namespace common::diagnostics::state::detail {

ConcreteStateLogger::ConcreteStateLogger(std::vector<StateRecord>& records) : m_records(records) {
    write_trace("ConcreteStateLogger", "");
}

void ConcreteStateLogger::log(std::string key, std::string value) {
    m_records.push_back({StateRecordType::value, std::move(key), std::move(value)});
}

void ConcreteStateLogger::log(std::string key, bool value) {
    m_records.push_back({StateRecordType::value, std::move(key), value});
}

void ConcreteStateLogger::log(std::string key, long value) {
    m_records.push_back({StateRecordType::value, std::move(key), value});
}

void ConcreteStateLogger::log(std::string key, unsigned long value) {
    m_records.push_back({StateRecordType::value, std::move(key), value});
}

void ConcreteStateLogger::log(std::string key, double value) {
    m_records.push_back({StateRecordType::value, std::move(key), value});
}

std::unique_ptr<ChildSection> ConcreteStateLogger::create_child_section(std::string name) {
    // The section gets a copy of the name for its end record, since the next statement moves the
    // original into the start record.
    auto section = std::make_unique<ScopedSection>(m_records, name);
    m_records.push_back({StateRecordType::section_start, std::move(name), {}});
    return section;
}

ScopedSection::ScopedSection(std::vector<StateRecord>& records, std::string name)
    : m_records(records), m_name(std::move(name)) {
    write_trace("ScopedSection", "");
}

ScopedSection::~ScopedSection() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    try {
        m_records.push_back({StateRecordType::section_end, m_name, {}});
    } catch (...) {
        // Out of memory: the report stays unbalanced and its formatter rejects it.
    }
}

}  // namespace common::diagnostics::state::detail
