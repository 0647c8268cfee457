/*
 * Wraps one read record on the heap and gives access to its tags, priority, metadata and data
 * sets. Const queries go through the const get_readholder, which falls back to a shared empty
 * record when the pointer is null. Field setters and non-const getters go through writable_holder,
 * which allocates a record first if there is none. SAM output is left to ReadAlignmentHelper, once
 * the threshold has been converted to a byte.
 */
#include "apps/read.h"

#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"

#include <utility>

namespace apps {

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using interfaces::ReadPriority;

// What a moved-from Read answers with; never changed.
const ReadHolder& empty_holder() {
    // Built once on first use, even when several threads arrive together, and handed out as const,
    // so all moved-from reads can share it.
    static const ReadHolder holder;
    return holder;
}

// Probabilities are bytes scaled by 256, so the percentage is scaled the same way. Anything at
// or above 100 % asks for the highest byte; a truncation to 8 bits would wrap 100 % round to 0
// and let every call through.
uint8_t modbase_threshold_byte(float percent) {
    // 50 % gives 128 and 75 % gives 192.
    const float scaled = percent / 100.0f * 256.0f;
    // NaN fails every comparison, so the negated form catches it; written as scaled <= 0 it would
    // let NaN through to the cast, whose result is then undefined.
    if (!(scaled > 0.0f)) {  // negative or NaN
        return 0;
    }
    // 99.9 % scales to about 255.7 and 100 % to 256; both end at 255.
    if (scaled >= 255.0f) {
        return 255;
    }
    // The fraction is dropped: 10 % scales to 25.6 and gives 25.
    return static_cast<uint8_t>(scaled);
}

}  // namespace

Read::Read() : m_holder(std::make_unique<ReadHolder>()) {}

Read::Read(Read&& other) noexcept = default;

Read& Read::operator=(Read&& other) noexcept = default;

// Defaulted here and not in the header, because unique_ptr needs the complete ReadHolder type to
// delete it.
Read::~Read() = default;

void Read::set_readholder(ReadHolder holder) {
    // The old record is freed, so references taken earlier from get_readholder, get_metadata or
    // get_datasets must not be used afterwards.
    m_holder = std::make_unique<ReadHolder>(std::move(holder));
}

ReadHolder& Read::get_readholder() { return writable_holder(); }

const ReadHolder& Read::get_readholder() const { return m_holder ? *m_holder : empty_holder(); }

uint64_t Read::get_read_tag() const { return get_readholder().read_tag; }

void Read::set_read_tag(uint64_t tag) { writable_holder().read_tag = tag; }

uint64_t Read::get_sub_tag() const { return get_readholder().sub_tag; }

Read::Priority Read::get_priority() const {
    const auto value = static_cast<int>(get_readholder().priority);
    // The range test relies on the three valid priorities being consecutive, 0 to 2; a stored 3
    // reads as INVALID_PRIORITY.
    return value >= HIGH_PRIORITY && value <= LOW_PRIORITY ? static_cast<Priority>(value)
                                                           : INVALID_PRIORITY;
}

void Read::set_priority(Priority priority) {
    switch (priority) {
    case HIGH_PRIORITY:
    case MEDIUM_PRIORITY:
    case LOW_PRIORITY:
        writable_holder().priority = static_cast<ReadPriority>(priority);
        break;
    case INVALID_PRIORITY:
        writable_holder().priority = ReadPriority::MEDIUM_PRIORITY;
        break;
    default:
        break;
    }
}

brim::data_wrappers::v2::Metadata& Read::get_metadata() { return writable_holder().metadata; }

const brim::data_wrappers::v2::Metadata& Read::get_metadata() const {
    return get_readholder().metadata;
}

DatasetMap& Read::get_datasets() { return writable_holder().datasets; }

const DatasetMap& Read::get_datasets() const { return get_readholder().datasets; }

void Read::clear() {
    // Without a record the read already answers as a fresh one, so none is allocated. An existing
    // record is emptied in place, and references to the holder itself stay valid, unlike after
    // set_readholder.
    if (m_holder) {
        m_holder->clear();
    }
}

std::string Read::get_by_name(const std::string& key) const {
    return get_readholder().get_by_name(key);
}

bool Read::has_alignment_data() const {
    return ReadAlignmentHelper::read_holder_contains_alignment_data(get_readholder());
}

std::vector<Read::AlignmentSamLine> Read::extract_sam_and_bed_lines(
    float modbase_threshold_percent) const {
    const ReadHolder& holder = get_readholder();
    const bool with_moves = holder.datasets.contains(dataset::movement);
    auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
        holder, modbase_threshold_byte(modbase_threshold_percent), with_moves);
    std::vector<AlignmentSamLine> result;
    result.reserve(lines.size());
    for (auto& line : lines) {
        // The lines belong to this call alone, so their texts can be moved out instead of copied.
        result.push_back({std::move(line.sam_line), std::move(line.bed_lines)});
    }
    return result;
}

ReadHolder& Read::writable_holder() {
    if (!m_holder) {
        m_holder = std::make_unique<ReadHolder>();
    }
    return *m_holder;
}

std::string to_string(Read::Priority priority) {
    switch (priority) {
    case Read::HIGH_PRIORITY:
        return "HIGH_PRIORITY";
    case Read::MEDIUM_PRIORITY:
        return "MEDIUM_PRIORITY";
    case Read::LOW_PRIORITY:
        return "LOW_PRIORITY";
    default:
        return "invalid_priority_value";
    }
}

}  // namespace apps
