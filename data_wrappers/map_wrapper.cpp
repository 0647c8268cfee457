#include "data_wrappers/map_wrapper.h"

#include "data_wrappers/metadata_lookup.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace brim::data_wrappers::v2 {

namespace {

template <typename T>
std::string integer_text(T value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;  // 24 characters hold every 64-bit value
    return std::string(buffer, end);
}

// Calls `visit(value)` with the value held in `slot` as its own type; returns false when the
// type is none of the twelve. Types are compared by name, so values stored by another module
// are recognised.
template <typename Visitor>
bool visit_value(const std::any& slot, Visitor&& visit) {
    const std::type_info& type = slot.type();
    if (type == typeid(std::string)) { visit(*std::any_cast<std::string>(&slot)); return true; }
    if (type == typeid(bool)) { visit(*std::any_cast<bool>(&slot)); return true; }
    if (type == typeid(int8_t)) { visit(*std::any_cast<int8_t>(&slot)); return true; }
    if (type == typeid(uint8_t)) { visit(*std::any_cast<uint8_t>(&slot)); return true; }
    if (type == typeid(int16_t)) { visit(*std::any_cast<int16_t>(&slot)); return true; }
    if (type == typeid(uint16_t)) { visit(*std::any_cast<uint16_t>(&slot)); return true; }
    if (type == typeid(int32_t)) { visit(*std::any_cast<int32_t>(&slot)); return true; }
    if (type == typeid(uint32_t)) { visit(*std::any_cast<uint32_t>(&slot)); return true; }
    if (type == typeid(int64_t)) { visit(*std::any_cast<int64_t>(&slot)); return true; }
    if (type == typeid(uint64_t)) { visit(*std::any_cast<uint64_t>(&slot)); return true; }
    if (type == typeid(float)) { visit(*std::any_cast<float>(&slot)); return true; }
    if (type == typeid(double)) { visit(*std::any_cast<double>(&slot)); return true; }
    return false;
}

std::string value_text(const std::any& slot) {
    std::string text;
    bool supported = visit_value(slot, [&text](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            text = value;
        } else if constexpr (std::is_same_v<T, bool>) {
            text.assign(1, value ? '1' : '0');
        } else if constexpr (std::is_floating_point_v<T>) {
            text = std::to_string(static_cast<double>(value));
        } else {
            text = integer_text(value);
        }
    });
    if (!supported) {
        throw std::runtime_error("Unsupported type for conversion to string.");
    }
    return text;
}

bool values_equal(const std::any& lhs, const std::any& rhs) {
    if (lhs.type() != rhs.type()) {
        return false;
    }
    bool equal = false;
    visit_value(lhs, [&equal, &rhs](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        const T& other = *std::any_cast<T>(&rhs);
        if constexpr (std::is_same_v<T, float>) {
            equal = std::fabs(value - other) < 1e-6f;
        } else if constexpr (std::is_same_v<T, double>) {
            equal = std::fabs(value - other) < 1e-6;
        } else {
            equal = value == other;
        }
    });
    return equal;
}

}  // namespace

MapWrapper::MapWrapper() : m_map(std::make_unique<Storage>()) {}

MapWrapper::MapWrapper(const MapWrapper& other) : m_map(std::make_unique<Storage>(*other.m_map)) {}

MapWrapper::MapWrapper(MapWrapper&& other)
        : m_map(std::exchange(other.m_map, std::make_unique<Storage>())) {}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    auto copy = std::make_unique<Storage>(*other.m_map);
    m_map = std::move(copy);
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) {
    // A self-move must keep the map it would otherwise free.
    if (this != &other) {
        auto replacement = std::make_unique<Storage>();
        m_map = std::exchange(other.m_map, std::move(replacement));
    }
    return *this;
}

MapWrapper::~MapWrapper() = default;

void MapWrapper::clear() { m_map->clear(); }

bool MapWrapper::empty() const { return m_map->empty(); }

size_t MapWrapper::size() const { return m_map->size(); }

void MapWrapper::swap(MapWrapper& other) noexcept { m_map.swap(other.m_map); }

bool MapWrapper::exists(const std::string& key) const { return m_map->contains(key); }

const std::type_info& MapWrapper::check_type(const std::string& key) const {
    auto it = m_map->find(key);
    return it == m_map->end() ? typeid(void) : it->second.type();
}

void MapWrapper::remove(const std::string& key) {
    if (m_map->erase(key) == 0) {
        throw key_not_found(key);
    }
}

std::list<MapWrapper::Key> MapWrapper::get_keys() const {
    std::list<Key> keys;
    for (const auto& [name, value] : *m_map) {
        keys.push_back(Key{name, std::type_index(value.type())});
    }
    return keys;
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    if (m_map->size() != other.m_map->size()) {
        return false;
    }
    for (const auto& [name, value] : *m_map) {
        auto it = other.m_map->find(name);
        if (it == other.m_map->end() || !values_equal(value, it->second)) {
            return false;
        }
    }
    return true;
}

std::string MapWrapper::get_as_string(const std::string& key) const {
    auto it = m_map->find(key);
    if (it == m_map->end()) {
        throw key_not_found(key);
    }
    return value_text(it->second);
}

std::ostream& MapWrapper::write_to_stream(std::ostream& out) const {
    out << "{";
    size_t remaining = m_map->size();
    for (const auto& [name, value] : *m_map) {
        out << " (" << name << "=" << value_text(value) << ")" << (--remaining ? "," : " ");
    }
    out << "}";
    return out;
}

std::map<std::string, std::type_index> MapWrapper::validate(
    const std::map<std::string, std::type_index>& schema, bool remove) {
    std::map<std::string, std::type_index> failed;
    for (const Key& key : get_keys()) {
        auto it = schema.find(key.name);
        if (it == schema.end() || it->second != key.type) {
            failed.emplace(key.name, key.type);
        }
    }
    if (remove) {
        for (const auto& entry : failed) {
            m_map->erase(entry.first);
        }
    }
    return failed;
}

void MapWrapper::insert(const std::string& key, const std::string& value) {
    (*m_map)[key] = value;
}

void MapWrapper::merge(const MapWrapper& other) {
    for (const auto& [name, value] : *other.m_map) {
        (*m_map)[name] = value;
    }
}

void MapWrapper::merge(MapWrapper&& other) {
    if (&other == this) {
        return;
    }
    // The entries move as they are, without new allocations: new keys with their nodes, values
    // for keys already held.
    m_map->merge(*other.m_map);
    for (auto& [name, value] : *other.m_map) {
        m_map->find(name)->second = std::move(value);
    }
    other.m_map->clear();
}

template <MetadataValue T>
bool MapWrapper::extract(const std::string& key, T*& out) const {
    auto it = m_map->find(key);
    if (it == m_map->end()) {
        return false;
    }
    // any_cast tries the local manager's address first and then compares type names.
    out = std::any_cast<T>(&it->second);
    return out != nullptr;
}

template <MetadataValue T>
void MapWrapper::emplace(const std::string& key, T&& value) {
    (*m_map)[key] = std::move(value);
}

template <MetadataValue T>
void MapWrapper::insert(const std::string& key, const T& value) {
    (*m_map)[key] = value;
}

#define SEQ_RELAY_MAP_WRAPPER_INSTANCES(T)                                \
    template bool MapWrapper::extract<T>(const std::string&, T*&) const; \
    template void MapWrapper::emplace<T>(const std::string&, T&&);      \
    template void MapWrapper::insert<T>(const std::string&, const T&);

SEQ_RELAY_MAP_WRAPPER_INSTANCES(bool)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int8_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint8_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int16_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint16_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int32_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint32_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int64_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint64_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(float)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(double)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(std::string)

#undef SEQ_RELAY_MAP_WRAPPER_INSTANCES

}  // namespace brim::data_wrappers::v2
