#pragma once
// Internal to the library: the shared, immutable data behind a BarcodeKitDefinition, and the
// conversion of a kit the server proxy decoded. Stateless apart from the data; any thread.

#include "apps/barcode_kit_definition.h"
#include "seq_relay/server_proxy.h"

#include <string>

namespace apps::server_query {

struct BarcodeKitDefinition::KitDefinitionImpl {
    std::string kit_name;
    int first_index;
    int last_index;
    bool both_ends;
    bool naming_flag;
    std::string pattern;

    // The pattern printed with `index`; std::out_of_range "get_outer_barcode index <index> out of
    // range [<first> .. <last>]" outside the kit.
    [[nodiscard]] std::string get_outer_barcode(int index) const;
};

[[nodiscard]] BarcodeKitDefinition create_barcode_kit_definition(const seq_relay::server_proxy::BarcodeKit& kit);

}  // namespace apps::server_query
