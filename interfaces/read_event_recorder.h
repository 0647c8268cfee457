#pragma once
// ReadEventRecorder: the interface behind a read's event hooks. The library ships no
// implementation; a caller may install one in a ReadHolder, which then owns it and forwards to
// it. Used by whichever thread holds the read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace common::diagnostics::timings {

enum class ReadEventId : uint16_t {
    read_created = 0,
    read_queued = 1,
    read_submitted = 2,
    read_called = 3,
    read_completed = 4,
};

enum class EventMode : uint8_t {
    begin = 0,
    end = 1,
    instant = 2,
};

class ReadEventRecorder {
public:
    virtual ~ReadEventRecorder() = default;
    virtual void create_read_event(ReadEventId id, EventMode mode) = 0;
    virtual const std::vector<std::chrono::steady_clock::time_point>& get_timestamps() const = 0;
    // A new recorder of the same kind, for a read copied from this one.
    virtual std::unique_ptr<ReadEventRecorder> clone() const = 0;
};

}  // namespace common::diagnostics::timings
