#pragma once
// Read: the exported read object that carries one read into and out of the client, with its
// priority and its rendering as SAM lines. It owns one read record on the heap; move-only. A read
// is used by one thread at a time and changes threads by being moved. A moved-from Read answers
// every query as a new Read would and turns into one on its first change.

#include "apps/export.h"
#include "data_wrappers/metadata.h"
#include "interfaces/dataset_map.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace interfaces {
class ReadHolder;
}

namespace apps {

class SEQ_RELAY_EXPORT Read {
public:
    // Numbered like the read records' own priority.
    enum Priority : int {
        INVALID_PRIORITY = -1,
        HIGH_PRIORITY = 0,
        MEDIUM_PRIORITY = 1,
        LOW_PRIORITY = 2,
    };

    // One SAM line of a called read with the BED lines that belong to it.
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };

    // A fresh read: tag 0, medium priority, no metadata, no data sets.
    Read();
    Read(Read&& other) noexcept;
    Read& operator=(Read&& other) noexcept;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();

    // Moves `holder` into a newly allocated record that replaces the current one.
    void set_readholder(interfaces::ReadHolder holder);
    [[nodiscard]] interfaces::ReadHolder& get_readholder();
    [[nodiscard]] const interfaces::ReadHolder& get_readholder() const;

    [[nodiscard]] uint64_t get_read_tag() const;
    void set_read_tag(uint64_t tag);
    // 0 for a read that was not split; the number of the part otherwise.
    [[nodiscard]] uint64_t get_sub_tag() const;

    // INVALID_PRIORITY when the stored priority is outside 0 to 2.
    [[nodiscard]] Priority get_priority() const;
    // INVALID_PRIORITY sets medium; a value outside the enumeration changes nothing.
    void set_priority(Priority priority);

    [[nodiscard]] brim::data_wrappers::v2::Metadata& get_metadata();
    [[nodiscard]] const brim::data_wrappers::v2::Metadata& get_metadata() const;
    [[nodiscard]] DatasetMap& get_datasets();
    [[nodiscard]] const DatasetMap& get_datasets() const;

    // Back to a fresh read.
    void clear();

    // The metadata value under `key` as text; empty when absent.
    [[nodiscard]] std::string get_by_name(const std::string& key) const;
    [[nodiscard]] bool has_alignment_data() const;

    // The read as SAM lines (one per alignment, or one unmapped line) with their BED lines.
    // Modified-base calls below `modbase_threshold_percent` are left out; the move table is
    // written when the read has one. Errors of the SAM writer pass through.
    [[nodiscard]] std::vector<AlignmentSamLine> extract_sam_and_bed_lines(
        float modbase_threshold_percent) const;

private:
    // The record to change, made first when this Read was moved from.
    interfaces::ReadHolder& writable_holder();

    std::unique_ptr<interfaces::ReadHolder> m_holder;
};

/// "HIGH_PRIORITY", "MEDIUM_PRIORITY", "LOW_PRIORITY"; "invalid_priority_value" for any other
/// value. Never throws.
SEQ_RELAY_EXPORT std::string to_string(Read::Priority priority);

}  // namespace apps
