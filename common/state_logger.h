#pragma once
// The vocabulary of state reports: a StateProvider writes keys, typed values and nested
// sections into a StateLogger, which collects them as a flat vector of StateRecords
// (section_start ... section_end brackets). A logger and its sections are used by one thread.

#include <boost/any.hpp>

#include <memory>
#include <string>
#include <vector>

namespace common::diagnostics::state {

// Handle of an open nested section; destroying it closes the section.
class ChildSection {
public:
    virtual ~ChildSection() = default;
};

class StateLogger {
public:
    virtual void log(std::string key, std::string value) = 0;
    virtual void log(std::string key, bool value) = 0;
    virtual void log(std::string key, long value) = 0;
    virtual void log(std::string key, unsigned long value) = 0;
    virtual void log(std::string key, double value) = 0;
    // Everything logged while the returned section exists belongs to it.
    virtual std::unique_ptr<ChildSection> create_child_section(std::string name) = 0;

    // Keeps a literal from turning into a bool. `value` must not be null.
    void log(std::string key, const char* value) { log(std::move(key), std::string(value)); }

protected:
    ~StateLogger() = default;
};

// Interface of every class that can report its state; report_state runs on the requesting
// thread and may throw.
class StateProvider {
public:
    virtual ~StateProvider() = default;
    virtual void report_state(StateLogger& logger) const = 0;
};

enum class StateRecordType { value = 0, section_start = 1, section_end = 2 };

struct StateRecord {
    StateRecordType type;
    // Key of a value, or name of a section (carried by its end record too).
    std::string name;
    // bool, long, unsigned long, double or std::string for a value; empty for sections.
    boost::any value;
};

}  // namespace common::diagnostics::state
