#pragma once
// Byte sizes of optional-field values in a BAM record, shared by its writer and reader.
// Stateless.

#include <cstddef>

namespace brim::bam::detail {

// Size of one value of a scalar type A, c, C, s, S, i, I, f; 0 for any other type.
constexpr size_t scalar_value_size(char type) {
    switch (type) {
    case 'A':
    case 'c':
    case 'C':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    default:
        return 0;
    }
}

// Element size of a "B" array subtype c, C, s, S, i, I, f; 0 for any other subtype.
constexpr size_t array_element_size(char subtype) {
    return subtype == 'A' ? 0 : scalar_value_size(subtype);
}

}  // namespace brim::bam::detail
