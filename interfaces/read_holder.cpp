#include "interfaces/read_holder.h"

#include "interfaces/value_formatter.h"

#include <stdexcept>

namespace interfaces {

namespace {

const std::vector<std::chrono::steady_clock::time_point> EMPTY_TIMESTAMPS;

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

}  // namespace interfaces
