/*
 * Filters a taken-over map in place; printing goes to the base map.
 */
#include "data_wrappers/metadata.h"

namespace brim::data_wrappers::v2 {

Metadata::Metadata(MapWrapper&& source, const std::map<std::string, std::type_index>& schema)
        : MapWrapper(std::move(source)) {
    // Without this test an empty schema would make validate remove every key.
    if (!schema.empty()) {
        (void)validate(schema, true);
    }
}

std::ostream& Metadata::write_to_stream(std::ostream& out) const {
    return MapWrapper::write_to_stream(out);
}

}  // namespace brim::data_wrappers::v2
