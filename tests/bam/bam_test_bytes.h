#pragma once
// Helpers shared by the bam tests: little-endian reads written independently of the library's
// own byte cursor, and the serialised bytes of a record.

#include "bam/bam_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bam_test {

inline uint32_t le_u32(const std::vector<char>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(b.at(at + i));
    }
    return v;
}

inline int32_t le_i32(const std::vector<char>& b, size_t at) {
    return static_cast<int32_t>(le_u32(b, at));
}

inline uint16_t le_u16(const std::vector<char>& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) |
                                 static_cast<uint8_t>(b.at(at + 1)) << 8);
}

inline std::vector<char> serialised(const brim::bam::BamRecord& record) {
    std::vector<char> out;
    std::string error;
    EXPECT_TRUE(record.serialise(out, error)) << error;
    return out;
}

}  // namespace bam_test
