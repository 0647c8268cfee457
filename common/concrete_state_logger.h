#pragma once
// The StateLogger that collects a report: it appends records to a vector it does not own, and
// its sections append the matching section_end when they are destroyed. One thread at a time;
// the vector must outlive the logger and every section it made.

#include "common/state_logger.h"
#include "common/trace.h"

namespace common::diagnostics::state::detail {

class ConcreteStateLogger : public StateLogger, tracing::TraceDomain<ConcreteStateLogger> {
public:
    explicit ConcreteStateLogger(std::vector<StateRecord>& records);

    using StateLogger::log;
    void log(std::string key, std::string value) override;
    void log(std::string key, bool value) override;
    void log(std::string key, long value) override;
    void log(std::string key, unsigned long value) override;
    void log(std::string key, double value) override;
    std::unique_ptr<ChildSection> create_child_section(std::string name) override;

private:
    std::vector<StateRecord>& m_records;
};

class ScopedSection : public ChildSection, tracing::TraceDomain<ScopedSection> {
public:
    ScopedSection(std::vector<StateRecord>& records, std::string name);
    ~ScopedSection() override;
    ScopedSection(const ScopedSection&) = delete;
    ScopedSection& operator=(const ScopedSection&) = delete;

private:
    std::vector<StateRecord>& m_records;
    std::string m_name;
};

}  // namespace common::diagnostics::state::detail
