/*
 * Builds the exception for a failed look-up but leaves throwing to the caller.
 */
#include "data_wrappers/metadata_lookup.h"

namespace brim::data_wrappers::v2 {

std::out_of_range key_not_found(const std::string& key) {
    return std::out_of_range("Key '" + key + "' not found.");
}

}  // namespace brim::data_wrappers::v2
