#pragma once
// ReadHolder: one read with its tags, priority, metadata and data sets; the record that travels
// from the caller through the client engine and back. Move-only (a copy is only ever the explicit
// clone()); used by one thread at a time and handed between threads by moving. It owns its
// metadata, data sets and event recorder, and one share of its coordinator and shared data.

#include "data_wrappers/data_set_data.h"
#include "data_wrappers/metadata.h"
#include "interfaces/dataset_map.h"
#include "interfaces/read_event_recorder.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace interfaces {

enum class ReadPriority : int {
    HIGH_PRIORITY = 0,
    MEDIUM_PRIORITY = 1,
    LOW_PRIORITY = 2,
};

class ReadCoordinator;

class ReadHolder {
public:
    uint64_t read_tag = 0;
    ReadPriority priority = ReadPriority::MEDIUM_PRIORITY;
    brim::data_wrappers::v2::Metadata metadata;
    DatasetMap datasets;
    // Shared by a read and its clones and parts.
    std::shared_ptr<ReadCoordinator> coordinator;
    // 0 for a read as the caller passed it; otherwise the number of a clone or part.
    uint64_t sub_tag = 0;
    // Shared with every read derived from this one; never looked into.
    std::shared_ptr<void> shared_data;
    std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> event_recorder;

    ReadHolder() = default;
    ReadHolder(ReadHolder&& other) noexcept;
    // Takes the whole record over without copying any element; the source keeps its tags and
    // priority but nothing else.
    ReadHolder& operator=(ReadHolder&& other) noexcept;
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;
    ~ReadHolder() = default;

    // Back to a fresh read; the shared data and the event recorder stay.
    void clear();

    // The metadata value under the key as text ("TRUE"/"FALSE" for flags, "0" for NaN and
    // infinities); empty when the key is absent.
    [[nodiscard]] std::string get_by_name(const std::string& key) const;

    // "read <read tag> : <sub tag>".
    [[nodiscard]] static std::string get_display_tag(const std::pair<uint64_t, uint64_t>& tag);

    void set_event_recorder(
        std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> recorder);
    // Forwarded to the recorder; nothing happens without one.
    void create_read_event(common::diagnostics::timings::ReadEventId id,
                           common::diagnostics::timings::EventMode mode);
    [[nodiscard]] const std::vector<std::chrono::steady_clock::time_point>& get_timestamps() const;

    // A copy of this read under an id derived from its "strand_id", sharing this read's
    // coordinator (made here when it has none) with a sub tag of its own. Throws before changing
    // this read when "strand_id" is missing.
    [[nodiscard]] ReadHolder clone();

    // Cuts this read before base `position`: this read keeps the head, the tail is returned with
    // its own sub tag. Sequence, qualities, moves and modified-base probabilities are cut and
    // the counts and durations recomputed; raw signal and alignments stay with the head. All
    // inputs are checked first, so a split that throws leaves this read as it was.
    [[nodiscard]] ReadHolder split_at(size_t position);

    // Sets "mean_qscore" from the quality string; does nothing without one.
    void recalculate_mean_qscore();
};

using ReadList = std::list<ReadHolder>;

}  // namespace interfaces
