#pragma once
// Typed look-ups in a metadata map, with the one text every part of the system gives a missing or
// mistyped key: "Key '<key>' not found." (std::out_of_range). A value counts only when it is
// stored as exactly the asked type. Stateless; the map's own threading rules apply, and returned
// pointers and references point into the map. Header-only, so that every module that compiles
// the map (pyrelay too) has them.

#include "data_wrappers/map_wrapper.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace brim::data_wrappers::v2 {

/// The error of a key that is absent or holds another type.
[[nodiscard]] inline std::out_of_range key_not_found(std::string_view key) {
    return std::out_of_range("Key '" + std::string(key) + "' not found.");
}

/// The value under `key`; null when it is absent or holds another type.
template <MetadataValue T>
const T* find_value(const MapWrapper& map, std::string_view key) {
    T* value = nullptr;
    return map.extract(key, value) ? value : nullptr;
}

/// The value under `key`; key_not_found when it is absent or holds another type.
template <MetadataValue T>
const T& required_value(const MapWrapper& map, std::string_view key) {
    const T* value = find_value<T>(map, key);
    if (value == nullptr) {
        throw key_not_found(key);
    }
    return *value;
}

/// A key that may be absent, but when present must hold a T: null when absent, key_not_found
/// when it holds another type.
template <MetadataValue T>
const T* optional_value(const MapWrapper& map, std::string_view key) {
    return map.exists(key) ? &required_value<T>(map, key) : nullptr;
}

/// The value under `key`, or `fallback` when it is absent or holds another type.
template <MetadataValue T>
T value_or(const MapWrapper& map, std::string_view key, T fallback) {
    const T* value = find_value<T>(map, key);
    return value != nullptr ? *value : fallback;
}

}  // namespace brim::data_wrappers::v2
