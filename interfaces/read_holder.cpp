/*
 * Moves, clones, formats and splits reads. A split runs in stages: plan_split checks the read and
 * works out every count, cut_datasets and set_split_counts build both parts aside, and split_at
 * then installs the head in the read and returns the tail. Clones and tails share the source's
 * coordinator, created on first need, and take a fresh sub tag from it. Their strand ids are
 * derived from the source's id, so equal input gives equal ids.
 */
#include "interfaces/read_holder.h"

#include "data_wrappers/mat_view.h"
#include "interfaces/read_coordinator.h"
#include "interfaces/value_formatter.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace interfaces {

namespace {

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::MatView;
using brim::data_wrappers::v2::Metadata;
using brim::data_wrappers::v2::required_value;
using brim::data_wrappers::v2::value_or;

// Handed out by reference for reads without a recorder, so it has to outlive the call.
const std::vector<std::chrono::steady_clock::time_point> EMPTY_TIMESTAMPS;

// Expects 32 lowercase hex digits with optional dashes and does not check them. Digits are taken
// in pairs, so "b7" becomes 11 << 4 | 7 = 183; the inner increment skips the second digit of a
// pair. For the constexpr constants below, writing past the 16 bytes would fail to compile.
constexpr boost::uuids::uuid parse_uuid(std::string_view text) {
    auto digit = [](char c) -> uint8_t {
        return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    boost::uuids::uuid uuid{};
    size_t byte = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '-') {
            uuid.data[byte++] = static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1]));
            ++i;
        }
    }
    return uuid;
}

// Namespaces of the ids derived from a read's id: 0 for clones and heads, 1 for tails.
constexpr boost::uuids::uuid namespace_uuid_1 = parse_uuid("b78fc4a1-ab84-4819-b68d-4665952cb457");
constexpr boost::uuids::uuid namespace_uuid_2 = parse_uuid("488ca08b-5a28-4018-9cb6-3bac4a0132d9");

// The name-based (SHA-1) UUID of `name` in namespace `index`; the same name always gives the
// same id. Each generator is used under its own mutex.
std::string generate_dervived_uuid(const std::string& name, size_t index) {
    static std::vector<std::mutex> generator_mutexes(2);
    static std::vector<boost::uuids::name_generator_sha1> generators{
        boost::uuids::name_generator_sha1(namespace_uuid_1),
        boost::uuids::name_generator_sha1(namespace_uuid_2)};
    // The checked at() rejects an index above 1 before the unchecked access in the next line, so
    // both lists must keep the same length and order.
    std::lock_guard lock(generator_mutexes.at(index));
    return boost::uuids::to_string(generators[index](name));
}

// Only builds the exception. The callers write the throw themselves, which keeps the exit visible
// where it happens.
std::runtime_error cannot_split(size_t position, const std::string& why) {
    return std::runtime_error("Cannot split read at base " + std::to_string(position) + ": " + why);
}

// Rows [first, first + count) of a row-major matrix with `cols` columns, as a new buffer.
std::vector<uint8_t> copy_rows(const MatView<const uint8_t>& matrix, size_t first, size_t count) {
    // Sized for rows without gaps. The view below borrows the source's row stride, which fits this
    // buffer only because plan_split sets that stride to the column count.
    std::vector<uint8_t> rows(count * matrix.cols);
    MatView<uint8_t> target;
    target.view(rows.data(), count, matrix.cols, matrix.row_stride, 1);
    target.copy_from(matrix.submatrix(first, 0, count, matrix.cols, 1, 1));
    return rows;
}

// Everything a split reads, taken from the read and checked before anything is cut, so that a
// failed split leaves the read whole and no count below can wrap around.
struct SplitPlan {
    // The number of bases the head keeps; the tail starts with the base at this index, counted
    // from zero.
    size_t position = 0;
    std::string strand_id;
    uint64_t sequence_length = 0;
    uint64_t model_stride = 0;
    uint64_t duration = 0;
    // These pointers look into the read's own data sets and are null where the read has none. They
    // hold only until split_at overwrites those entries, so all cutting has to be done by then.
    const DataSetData* sequence = nullptr;
    const DataSetData* qstring = nullptr;
    const DataSetData* probabilities = nullptr;
    const DataSetData* movement = nullptr;
    MatView<const uint8_t> matrix;  // the probabilities, one row per base
    // Points into the movement data set, under the same limit as the pointers above; null without
    // a move table.
    const uint8_t* moves = nullptr;
    size_t event_split = 0;  // the first event of the tail
    uint64_t tail_events = 0;
    // The read's events less the tail's, so events outside the trimmed range count towards the
    // head.
    uint64_t head_events = 0;
    uint64_t head_duration = 0;
};

// Throws for missing metadata, a position out of range or counts that contradict each other, and
// never changes the read. As a running example take 4 bases, a stride of 5, 6 trimmed events of 8
// in all, a duration of 42 and moves 1 0 1 1 0 1, split at position 2.
SplitPlan plan_split(const ReadHolder& read, size_t position) {
    const Metadata& metadata = read.metadata;
    SplitPlan plan;
    plan.position = position;
    plan.strand_id = metadata.get<read_data::strand_id>();
    plan.sequence_length = metadata.get<basecall_data::sequence_length>();
    const uint64_t trimmed_events = metadata.get<basecall_data::trimmed_events>();
    const uint64_t num_events = metadata.get<basecall_data::num_events>();
    plan.duration = metadata.get<read_data::duration>();
    plan.model_stride = required_value<uint64_t>(metadata, "model_stride");
    // Both ends are allowed: position 0 gives a head without bases, the full length a tail without
    // any.
    if (position > plan.sequence_length) {
        throw std::out_of_range("Cannot split read at base " + std::to_string(position) +
                                ": the sequence length is " + std::to_string(plan.sequence_length) + ".");
    }

    const auto find = [&read](dataset key) -> const DataSetData* {
        auto it = read.datasets.find(key);
        return it == read.datasets.end() ? nullptr : &it->second;
    };
    plan.sequence = find(dataset::sequence);
    plan.qstring = find(dataset::qstring);
    plan.probabilities = find(dataset::base_mod_probs);
    plan.movement = find(dataset::movement);

    // The texts are measured themselves, since their length may differ from the sequence_length in
    // the metadata. Past their end, substr would throw in the middle of the cutting.
    for (const DataSetData* text : {plan.sequence, plan.qstring}) {
        if (text != nullptr && position > text->get_string().size()) {
            throw std::out_of_range("Cannot split read at base " + std::to_string(position) +
                                    ": the text holds only " + std::to_string(text->get_string().size()) +
                                    " bases.");
        }
    }

    if (plan.probabilities != nullptr) {
        const uint8_t* values = plan.probabilities->get_array<uint8_t>();
        const auto& alphabet = required_value<std::string>(metadata, "base_mod_alphabet");
        // One column per name in a list separated by single spaces: "A C G T" has three spaces and
        // so four columns.
        const size_t cols = static_cast<size_t>(std::count(alphabet.begin(), alphabet.end(), ' ')) + 1;
        size_t expected = 0;
        // The product is checked for overflow before it is compared, since a wrapped value could
        // match the count by chance. With 10 bases and 4 columns the data set must hold exactly 40
        // values.
        if (__builtin_mul_overflow(plan.sequence_length, cols, &expected) || expected != plan.probabilities->count ||
            (expected > 0 && values == nullptr)) {
            throw cannot_split(position, "the modified base probabilities hold " +
                                             std::to_string(plan.probabilities->count) + " values, not " +
                                             std::to_string(plan.sequence_length) + " x " + std::to_string(cols) +
                                             ".");
        }
        plan.matrix.view(values, plan.sequence_length, cols, cols, 1);
    }

    // The first event whose moves take the base count beyond the position. Without a move table,
    // or when the moves never pass the position, every event stays with the head.
    plan.event_split = trimmed_events;
    if (plan.movement != nullptr) {
        plan.moves = plan.movement->get_array<uint8_t>();
        if (plan.movement->count > 0 && plan.moves == nullptr) {
            throw cannot_split(position, "the move table has no data.");
        }
        // The default when no event passes the position: the whole table belongs to the head.
        plan.event_split = plan.movement->count;
        uint64_t bases = 0;
        for (size_t i = 0; i < plan.movement->count; ++i) {
            bases += plan.moves[i];
            // Strictly greater, so the event that brings in the tail's first base opens the tail,
            // and zero moves before it stay with the head. In the example the sums run 1, 1, 2, 3
            // and the split falls at event 3.
            if (bases > position) {
                plan.event_split = i;
                break;
            }
        }
    }
    // The move table may be longer than the trimmed event count says; without this test the
    // unsigned subtraction below would wrap to a huge number.
    if (plan.event_split > trimmed_events) {
        throw cannot_split(position, "the split falls at event " + std::to_string(plan.event_split) + " of only " +
                                         std::to_string(trimmed_events) + " trimmed events.");
    }
    plan.tail_events = trimmed_events - plan.event_split;
    // Guards the next subtraction in the same way. In the example the tail has 6 - 3 = 3 events,
    // so the head gets 8 - 3 = 5.
    if (plan.tail_events > num_events) {
        throw cannot_split(position, "the tail's " + std::to_string(plan.tail_events) + " events exceed the read's " +
                                         std::to_string(num_events) + ".");
    }
    plan.head_events = num_events - plan.tail_events;
    // The head may not outlast the read, or the tail's duration would wrap. Here 5 events of 5
    // samples make 25 of 42, which leaves 17 for the tail.
    if (__builtin_mul_overflow(plan.head_events, plan.model_stride, &plan.head_duration) ||
        plan.head_duration > plan.duration) {
        throw cannot_split(position, "the head's " + std::to_string(plan.head_events) + " events of " +
                                         std::to_string(plan.model_stride) + " samples exceed the duration of " +
                                         std::to_string(plan.duration) + " samples.");
    }
    return plan;
}

// The tail's parts of the cut data sets go into `tail`; the head's parts are returned.
DatasetMap cut_datasets(const SplitPlan& plan, DatasetMap& tail) {
    const size_t position = plan.position;
    // Holds only data sets that get cut. Raw signal and alignment results are not among them, so
    // they stay in the read that becomes the head, and the tail has neither.
    DatasetMap head;
    for (auto [key, text] : {std::pair{dataset::sequence, plan.sequence}, {dataset::qstring, plan.qstring}}) {
        // An absent data set must stay absent in both parts, as operator[] would otherwise create
        // an empty entry.
        if (text != nullptr) {
            tail[key].own(text->get_string().substr(position));
            head[key].own(text->get_string().substr(0, position));
        }
    }
    if (plan.probabilities != nullptr) {
        // Cannot wrap, because the plan has refused positions beyond the sequence length.
        const size_t tail_rows = plan.sequence_length - position;
        tail[dataset::base_mod_probs].own(copy_rows(plan.matrix, position, tail_rows), tail_rows, plan.matrix.cols);
        head[dataset::base_mod_probs].own(copy_rows(plan.matrix, 0, position), position, plan.matrix.cols);
    }
    if (plan.movement != nullptr) {
        const uint8_t* moves = plan.moves;
        // The split event never exceeds the table's count when there is a table, so both ranges
        // stay inside it. The shape 0 x 0 goes with a plain list rather than a matrix.
        tail[dataset::movement].own(std::vector<uint8_t>(moves + plan.event_split, moves + plan.movement->count), 0, 0);
        head[dataset::movement].own(std::vector<uint8_t>(moves, moves + plan.event_split), 0, 0);
    }
    return head;
}

// Ids, counts and durations of both parts; `whole` is the read's metadata before the split.
void set_split_counts(const SplitPlan& plan, const Metadata& whole, Metadata& head, Metadata& tail) {
    const uint64_t tail_duration = plan.duration - plan.head_duration;
    // Head and tail use different namespaces, so one source id gives them two different ids.
    head.insert("strand_id", generate_dervived_uuid(plan.strand_id, 0));
    tail.insert("strand_id", generate_dervived_uuid(plan.strand_id, 1));
    head.insert<uint64_t>("sequence_length", plan.position);
    tail.insert<uint64_t>("sequence_length", plan.sequence_length - plan.position);
    head.insert<uint64_t>("trimmed_events", plan.event_split);
    tail.insert<uint64_t>("trimmed_events", plan.tail_events);
    head.insert<uint64_t>("num_events", plan.head_events);
    tail.insert<uint64_t>("num_events", plan.tail_events);
    head.insert<uint64_t>("duration", plan.head_duration);
    tail.insert<uint64_t>("duration", tail_duration);
    // Covers only the head's trimmed events, 5 * 3 = 15 samples in the example, while its full
    // duration is 25.
    head.insert<uint64_t>("trimmed_duration", plan.model_stride * plan.event_split);
    tail.insert<uint64_t>("trimmed_duration", tail_duration);
    head.insert<uint64_t>("num_kelburn_events", 0);
    tail.insert<uint64_t>("num_kelburn_events", 0);
    // The tail begins where the head's samples end: a read starting at 1000 with a head of 25
    // gives 1025. A missing start time counts as 0; the head keeps its own.
    tail.insert<uint64_t>("start_time", value_or<uint64_t>(whole, "start_time", 0) + plan.head_duration);
    // Trimming at the front concerns the head alone, so the value the tail copied from the whole
    // read is reset.
    tail.insert<uint64_t>("trimmed_samples", 0);
}

template <typename T>
bool format_if(const brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
               const std::type_info& stored, const common::ValueFormatter& formatter,
               std::string& text) {
    // Needs the exact stored type, with no conversion. False lets the chain in get_by_name try its
    // next candidate, true ends it.
    if (stored != typeid(T)) {
        return false;
    }
    T* value = nullptr;
    if (!metadata.extract(key, value)) {
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
    text = formatter.format(*value);
    return true;
}

}  // namespace

// The members start from their defaults, then the assignment takes over the contents, so there is
// one place to extend when a member is added.
ReadHolder::ReadHolder(ReadHolder&& other) noexcept { *this = std::move(other); }

ReadHolder& ReadHolder::operator=(ReadHolder&& other) noexcept {
    // A self-move must not free what it is about to take.
    if (this == &other) {
        return *this;
    }
    read_tag = other.read_tag;
    priority = other.priority;
    metadata = std::move(other.metadata);
    datasets = std::move(other.datasets);
    // A moved-from map is valid but in no stated condition; clearing it guarantees that the source
    // is left without data sets. The source keeps its tags and priority.
    other.datasets.clear();
    coordinator = std::move(other.coordinator);
    sub_tag = other.sub_tag;
    shared_data = std::move(other.shared_data);
    event_recorder = std::move(other.event_recorder);
    return *this;
}

// The shared data and the event recorder stay in place. Dropping the coordinator only releases
// this read's share; clones and tails keep theirs.
void ReadHolder::clear() {
    read_tag = 0;
    priority = ReadPriority::MEDIUM_PRIORITY;
    sub_tag = 0;
    metadata.clear();
    datasets.clear();
    coordinator.reset();
}

// Does not throw for an unknown key, which gives an empty string, or for a type outside the list,
// which gives "unsupported_type". NaN and infinities come out as "0".
std::string ReadHolder::get_by_name(const std::string& key) const {
    using namespace std::string_literals;
    common::ValueFormatter formatter;
    formatter.nan_text = "0"s;
    formatter.positive_infinity_text = "0"s;
    formatter.negative_infinity_text = "0"s;
    formatter.true_text = "TRUE"s;
    formatter.false_text = "FALSE"s;

    if (!metadata.exists(key)) {
        return {};
    }
    // A value has one stored type, so at most one candidate below matches and their order does not
    // affect the text.
    const std::type_info& stored = metadata.check_type(key);
    std::string text;
    if (format_if<std::string>(metadata, key, stored, formatter, text) ||
        format_if<float>(metadata, key, stored, formatter, text) ||
        format_if<double>(metadata, key, stored, formatter, text) ||
        format_if<bool>(metadata, key, stored, formatter, text) ||
        format_if<int8_t>(metadata, key, stored, formatter, text) ||
        format_if<uint8_t>(metadata, key, stored, formatter, text) ||
        format_if<int16_t>(metadata, key, stored, formatter, text) ||
        format_if<uint16_t>(metadata, key, stored, formatter, text) ||
        format_if<int32_t>(metadata, key, stored, formatter, text) ||
        format_if<uint32_t>(metadata, key, stored, formatter, text) ||
        format_if<int64_t>(metadata, key, stored, formatter, text) ||
        format_if<uint64_t>(metadata, key, stored, formatter, text)) {
        return text;
    }
    return "unsupported_type";
}

std::string ReadHolder::get_display_tag(const std::pair<uint64_t, uint64_t>& tag) {
    return "read " + std::to_string(tag.first) + " : " + std::to_string(tag.second);
}

// Takes ownership and destroys the previous recorder, which ends any timestamp reference it has
// given out; null switches recording off.
void ReadHolder::set_event_recorder(
    std::unique_ptr<common::diagnostics::timings::ReadEventRecorder> recorder) {
    event_recorder = std::move(recorder);
}

void ReadHolder::create_read_event(common::diagnostics::timings::ReadEventId id,
                                   common::diagnostics::timings::EventMode mode) {
    if (event_recorder) {
        event_recorder->create_read_event(id, mode);
    }
}

const std::vector<std::chrono::steady_clock::time_point>& ReadHolder::get_timestamps() const {
    return event_recorder ? event_recorder->get_timestamps() : EMPTY_TIMESTAMPS;
}

// Not const, because the first clone also gives this read its coordinator. This read counts there
// as sub tag 0, so its first clone or tail gets 1.
ReadHolder ReadHolder::clone() {
    ReadHolder copy;
    copy.datasets = datasets;  // owned storage is cloned, views keep viewing
    copy.metadata = metadata;
    const std::string& strand_id = metadata.get<read_data::strand_id>();
    // The id depends only on the source's id, so two clones of one read share it; the sub tag
    // tells them apart.
    copy.metadata.insert("strand_id", generate_dervived_uuid(strand_id, 0));
    if (event_recorder) {
        copy.event_recorder = event_recorder->clone();
    }
    copy.read_tag = read_tag;
    copy.priority = priority;
    if (!coordinator) {
        coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    copy.coordinator = coordinator;
    copy.sub_tag = coordinator->add_sub_tag();
    copy.shared_data = shared_data;
    return copy;
}

// This read keeps the first `position` bases along with its sub tag and coordinator, and the rest
// is returned as a new read. An error in the plan leaves this read as it was.
ReadHolder ReadHolder::split_at(size_t position) {
    const SplitPlan plan = plan_split(*this, position);

    // Build both parts aside; this read changes only once nothing can fail any more.
    ReadHolder tail;
    if (event_recorder) {
        tail.event_recorder = event_recorder->clone();
    }
    tail.read_tag = read_tag;
    tail.priority = priority;
    tail.metadata = metadata;
    tail.shared_data = shared_data;
    DatasetMap head_parts = cut_datasets(plan, tail.datasets);
    // A copy, because set_split_counts still needs the whole read's start time while it writes
    // both parts.
    Metadata head_metadata(metadata);
    set_split_counts(plan, metadata, head_metadata, tail.metadata);

    if (!coordinator) {
        coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    tail.coordinator = coordinator;
    // Issued only after planning, cutting and counting, any of which may throw. get_all_reads
    // waits for a part for each issued tag, so a tag without a read would hold back all the
    // others.
    tail.sub_tag = coordinator->add_sub_tag();

    metadata.swap(head_metadata);
    for (auto& [key, part] : head_parts) {
        // The key is present, since head parts are made only from data sets the read has. From
        // here on the plan's pointers no longer describe the whole read.
        datasets.at(key) = std::move(part);
    }
    // Both parts still carry the whole read's mean, so each is computed anew, the head's only
    // after its shortened quality string is in place.
    recalculate_mean_qscore();
    tail.recalculate_mean_qscore();
    return tail;
}

// Without a quality string the stored mean stays as it is. Errors are averaged rather than scores:
// "+5" stands for 10 and 20, the errors 0.1 and 0.01 average 0.055, and the result is about 12.6,
// not 15.
void ReadHolder::recalculate_mean_qscore() {
    auto it = datasets.find(dataset::qstring);
    if (it == datasets.end()) {
        return;
    }
    const float shift = value_or<float>(metadata, "qscore_shift", 0.0f);
    const float scale = value_or<float>(metadata, "qscore_scale", 1.0f);
    const std::string& qualities = it->second.get_string();

    // Mean of the error probabilities, in single precision and in string order.
    float sum = 0.0f;
    for (unsigned char c : qualities) {
        // Quality characters start at 33, so "+" (43) is 10. Unsigned char keeps bytes above 127
        // from turning negative.
        const float value = static_cast<float>(static_cast<int>(c) - 33);
        sum += std::pow(10.0f, -((value - shift) / scale) / 10.0f);
    }
    const float count = static_cast<float>(qualities.size());
    const auto q = static_cast<float>(-10.0 * std::log10(static_cast<double>(sum / count)));
    // Puts back the shift and scale that the loop removed from each score: with shift 1 and scale
    // 2, a score of 21 is averaged as 10 and returns as 10 * 2 + 1 = 21.
    const float mean = std::fma(q, scale, shift);
    // NaN (an empty string) fails the comparison and becomes 1.
    metadata.insert<float>("mean_qscore", mean > 1.0f ? std::min(mean, 90.0f) : 1.0f);
}

}  // namespace interfaces
