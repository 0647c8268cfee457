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

const std::vector<std::chrono::steady_clock::time_point> EMPTY_TIMESTAMPS;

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
    std::lock_guard lock(generator_mutexes.at(index));
    return boost::uuids::to_string(generators[index](name));
}

std::runtime_error cannot_split(size_t position, const std::string& why) {
    return std::runtime_error("Cannot split read at base " + std::to_string(position) + ": " + why);
}

// Rows [first, first + count) of a row-major matrix with `cols` columns, as a new buffer.
std::vector<uint8_t> copy_rows(const MatView<const uint8_t>& matrix, size_t first, size_t count) {
    std::vector<uint8_t> rows(count * matrix.cols);
    MatView<uint8_t> target;
    target.view(rows.data(), count, matrix.cols, matrix.row_stride, 1);
    target.copy_from(matrix.submatrix(first, 0, count, matrix.cols, 1, 1));
    return rows;
}

template <typename T>
bool format_if(const brim::data_wrappers::v2::Metadata& metadata, const std::string& key,
               const std::type_info& stored, const common::ValueFormatter& formatter,
               std::string& text) {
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
    other.datasets.clear();
    coordinator = std::move(other.coordinator);
    sub_tag = other.sub_tag;
    shared_data = std::move(other.shared_data);
    event_recorder = std::move(other.event_recorder);
    return *this;
}

void ReadHolder::clear() {
    read_tag = 0;
    priority = ReadPriority::MEDIUM_PRIORITY;
    sub_tag = 0;
    metadata.clear();
    datasets.clear();
    coordinator.reset();
}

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

ReadHolder ReadHolder::clone() {
    ReadHolder copy;
    copy.datasets = datasets;  // owned storage is cloned, views keep viewing
    copy.metadata = metadata;
    const std::string& strand_id = metadata.get<read_data::strand_id>();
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

ReadHolder ReadHolder::split_at(size_t position) {
    // Everything the split reads is checked before anything is cut, so a failure leaves this
    // read whole, and no count below can wrap around.
    const std::string& strand_id = metadata.get<read_data::strand_id>();
    const uint64_t sequence_length = metadata.get<basecall_data::sequence_length>();
    const uint64_t trimmed_events = metadata.get<basecall_data::trimmed_events>();
    const uint64_t num_events = metadata.get<basecall_data::num_events>();
    const uint64_t duration = metadata.get<read_data::duration>();
    const uint64_t model_stride = required_value<uint64_t>(metadata, "model_stride");
    if (position > sequence_length) {
        throw std::out_of_range("Cannot split read at base " + std::to_string(position) +
                                ": the sequence length is " + std::to_string(sequence_length) + ".");
    }

    const auto find = [this](dataset key) -> const DataSetData* {
        auto it = datasets.find(key);
        return it == datasets.end() ? nullptr : &it->second;
    };
    const DataSetData* const sequence = find(dataset::sequence);
    const DataSetData* const qstring = find(dataset::qstring);
    const DataSetData* const probabilities = find(dataset::base_mod_probs);
    const DataSetData* const movement = find(dataset::movement);

    for (const DataSetData* text : {sequence, qstring}) {
        if (text != nullptr && position > text->get_string().size()) {
            throw std::out_of_range("Cannot split read at base " + std::to_string(position) +
                                    ": the text holds only " +
                                    std::to_string(text->get_string().size()) + " bases.");
        }
    }

    MatView<const uint8_t> matrix;
    if (probabilities != nullptr) {
        const uint8_t* values = probabilities->get_array<uint8_t>();
        const auto& alphabet = required_value<std::string>(metadata, "base_mod_alphabet");
        const size_t cols = static_cast<size_t>(std::count(alphabet.begin(), alphabet.end(), ' ')) + 1;
        size_t expected = 0;
        if (__builtin_mul_overflow(sequence_length, cols, &expected) ||
            expected != probabilities->count || (expected > 0 && values == nullptr)) {
            throw cannot_split(position, "the modified base probabilities hold " +
                                             std::to_string(probabilities->count) + " values, not " +
                                             std::to_string(sequence_length) + " x " +
                                             std::to_string(cols) + ".");
        }
        matrix.view(values, sequence_length, cols, cols, 1);
    }

    // The first event whose moves take the base count beyond the position. Without a move table,
    // or when the moves never pass the position, every event stays with the head.
    size_t event_split = trimmed_events;
    const uint8_t* moves = nullptr;
    if (movement != nullptr) {
        moves = movement->get_array<uint8_t>();
        if (movement->count > 0 && moves == nullptr) {
            throw cannot_split(position, "the move table has no data.");
        }
        event_split = movement->count;
        uint64_t bases = 0;
        for (size_t i = 0; i < movement->count; ++i) {
            bases += moves[i];
            if (bases > position) {
                event_split = i;
                break;
            }
        }
    }
    if (event_split > trimmed_events) {
        throw cannot_split(position, "the split falls at event " + std::to_string(event_split) +
                                         " of only " + std::to_string(trimmed_events) +
                                         " trimmed events.");
    }
    const uint64_t tail_events = trimmed_events - event_split;
    if (tail_events > num_events) {
        throw cannot_split(position, "the tail's " + std::to_string(tail_events) +
                                         " events exceed the read's " +
                                         std::to_string(num_events) + ".");
    }
    const uint64_t head_events = num_events - tail_events;
    uint64_t head_duration = 0;
    if (__builtin_mul_overflow(head_events, model_stride, &head_duration) ||
        head_duration > duration) {
        throw cannot_split(position, "the head's " + std::to_string(head_events) + " events of " +
                                         std::to_string(model_stride) +
                                         " samples exceed the duration of " +
                                         std::to_string(duration) + " samples.");
    }
    const uint64_t tail_duration = duration - head_duration;

    // Build both parts aside; this read changes only once nothing can fail any more.
    ReadHolder tail;
    if (event_recorder) {
        tail.event_recorder = event_recorder->clone();
    }
    tail.read_tag = read_tag;
    tail.priority = priority;
    tail.metadata = metadata;
    tail.shared_data = shared_data;
    DatasetMap head_parts;
    for (auto [key, text] : {std::pair{dataset::sequence, sequence}, {dataset::qstring, qstring}}) {
        if (text != nullptr) {
            tail.datasets[key].own(text->get_string().substr(position));
            head_parts[key].own(text->get_string().substr(0, position));
        }
    }
    if (probabilities != nullptr) {
        const size_t tail_rows = sequence_length - position;
        tail.datasets[dataset::base_mod_probs].own(copy_rows(matrix, position, tail_rows), tail_rows,
                                                   matrix.cols);
        head_parts[dataset::base_mod_probs].own(copy_rows(matrix, 0, position), position,
                                                matrix.cols);
    }
    if (movement != nullptr) {
        tail.datasets[dataset::movement].own(
            std::vector<uint8_t>(moves + event_split, moves + movement->count), 0, 0);
        head_parts[dataset::movement].own(std::vector<uint8_t>(moves, moves + event_split), 0, 0);
    }

    Metadata head_metadata(metadata);
    head_metadata.insert("strand_id", generate_dervived_uuid(strand_id, 0));
    tail.metadata.insert("strand_id", generate_dervived_uuid(strand_id, 1));
    head_metadata.insert<uint64_t>("sequence_length", position);
    tail.metadata.insert<uint64_t>("sequence_length", sequence_length - position);
    head_metadata.insert<uint64_t>("trimmed_events", event_split);
    tail.metadata.insert<uint64_t>("trimmed_events", tail_events);
    head_metadata.insert<uint64_t>("num_events", head_events);
    tail.metadata.insert<uint64_t>("num_events", tail_events);
    head_metadata.insert<uint64_t>("duration", head_duration);
    tail.metadata.insert<uint64_t>("duration", tail_duration);
    head_metadata.insert<uint64_t>("trimmed_duration", model_stride * event_split);
    tail.metadata.insert<uint64_t>("trimmed_duration", tail_duration);
    head_metadata.insert<uint64_t>("num_kelburn_events", 0);
    tail.metadata.insert<uint64_t>("num_kelburn_events", 0);
    tail.metadata.insert<uint64_t>(
        "start_time", value_or<uint64_t>(metadata, "start_time", 0) + head_duration);
    tail.metadata.insert<uint64_t>("trimmed_samples", 0);

    if (!coordinator) {
        coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    tail.coordinator = coordinator;
    tail.sub_tag = coordinator->add_sub_tag();

    metadata.swap(head_metadata);
    for (auto& [key, part] : head_parts) {
        datasets.at(key) = std::move(part);
    }
    recalculate_mean_qscore();
    tail.recalculate_mean_qscore();
    return tail;
}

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
        const float value = static_cast<float>(static_cast<int>(c) - 33);
        sum += std::pow(10.0f, -((value - shift) / scale) / 10.0f);
    }
    const float count = static_cast<float>(qualities.size());
    const auto q = static_cast<float>(-10.0 * std::log10(static_cast<double>(sum / count)));
    const float mean = std::fma(q, scale, shift);
    // NaN (an empty string) fails the comparison and becomes 1.
    metadata.insert<float>("mean_qscore", mean > 1.0f ? std::min(mean, 90.0f) : 1.0f);
}

}  // namespace interfaces
