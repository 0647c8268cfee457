/*
 * Fills and reads a metadata map, hands storage to a data set and copies one, all inside the
 * peer's own binary, so that types stored and owners created on one side of the boundary meet code
 * built on the other.
 */
#include "peer_module.h"

#include <numeric>
#include <string>
#include <vector>

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::Metadata;

void peer_fill_metadata(Metadata& metadata) {
    metadata.insert<bool>("bool", true);
    metadata.insert<int8_t>("int8", -8);
    metadata.insert<uint8_t>("uint8", 8);
    metadata.insert<int16_t>("int16", -16);
    metadata.insert<uint16_t>("uint16", 16);
    metadata.insert<int32_t>("int32", -32);
    metadata.insert<uint32_t>("uint32", 32);
    metadata.insert<int64_t>("int64", -64);
    metadata.insert<uint64_t>("uint64", 64);
    metadata.insert<float>("float", 0.5f);
    metadata.insert<double>("double", 0.25);
    metadata.emplace<std::string>("string", std::string(40, 's'));  // longer than any SSO buffer
}

bool peer_read_int32(const Metadata& metadata, const char* key, int32_t* out) {
    int32_t* value = nullptr;
    if (!metadata.extract(key, value)) {
        return false;
    }
    *out = *value;
    return true;
}

// The text is not copied: the pointer belongs to the extracted string and must not be used once
// that string changes or is destroyed. On false, out is left untouched.
bool peer_read_text(const Metadata& metadata, const char* key, const char** out) {
    std::string* value = nullptr;
    if (!metadata.extract(key, value)) {
        return false;
    }
    *out = value->c_str();
    return true;
}

void peer_own_samples(DataSetData& data_set, size_t count) {
    std::vector<int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), int16_t{0});
    data_set.own(std::move(samples), 0, 0);
    data_set.attributes.insert("origin", std::string("peer"));
}

void peer_own_text(DataSetData& data_set, const char* text) { data_set.own(std::string(text)); }

// The int64_t start value makes accumulate add in 64 bits, and the copy lives until the sum is
// done.
int64_t peer_copy_and_sum(const DataSetData& data_set) {
    DataSetData copy(data_set);
    const uint8_t* values = copy.get_array<uint8_t>();
    return std::accumulate(values, values + copy.count, int64_t{0});
}
