#pragma once
// Entry points of the peer module: code compiled separately from the tests, like pyrelay.

#include "data_wrappers/data_set_data.h"
#include "data_wrappers/metadata.h"

#include <cstddef>
#include <cstdint>

#define PEER_API extern "C" __attribute__((visibility("default")))

// Stores one value of each of the twelve types, as the peer's code builds them.
PEER_API void peer_fill_metadata(brim::data_wrappers::v2::Metadata& metadata);
// extract<int32_t> and extract<std::string> run in the peer on a map built by the caller.
PEER_API bool peer_read_int32(const brim::data_wrappers::v2::Metadata& metadata, const char* key,
                              int32_t* out);
PEER_API bool peer_read_text(const brim::data_wrappers::v2::Metadata& metadata, const char* key,
                             const char** out);
// Raw signal 0..count-1 owned through the peer's owner type.
PEER_API void peer_own_samples(brim::data_wrappers::v2::DataSetData& data_set, size_t count);
PEER_API void peer_own_text(brim::data_wrappers::v2::DataSetData& data_set, const char* text);
// Copies and then destroys a data set made by the caller.
PEER_API int64_t peer_copy_and_sum(const brim::data_wrappers::v2::DataSetData& data_set);
