#pragma once
// Test helper: what a read holds, in forms tests compare: its data set keys, a text data set, a
// byte data set, its metadata as text.

#include "interfaces/read_holder.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<dataset> dataset_keys(const interfaces::ReadHolder& read) {
    std::vector<dataset> keys;
    for (const auto& [key, data] : read.datasets) {
        keys.push_back(key);
    }
    return keys;
}

inline std::string text_of(const interfaces::ReadHolder& read, dataset key) {
    return read.datasets.at(key).get_string();
}

inline std::vector<uint8_t> bytes_of(const interfaces::ReadHolder& read, dataset key) {
    const auto& data = read.datasets.at(key);
    const auto* bytes = data.get_array<uint8_t>();
    return {bytes, bytes + data.count};
}

// Every key of the metadata with its value as text.
inline std::map<std::string, std::string> metadata_of(const interfaces::ReadHolder& read) {
    std::map<std::string, std::string> values;
    for (const auto& key : read.metadata.get_keys()) {
        values[key.name] = read.metadata.get_as_string(key.name);
    }
    return values;
}

}  // namespace test_support
