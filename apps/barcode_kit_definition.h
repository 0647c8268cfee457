#pragma once
// BarcodeKitDefinition: one barcode kit a server knows, and the names of its barcodes. Immutable
// after construction; copies share one implementation (atomic count), so definitions may be
// copied and read on any thread. A moved-from definition is a copy: it stays usable.

#include "apps/export.h"

#include <memory>
#include <string>

namespace apps::server_query {

class SEQ_RELAY_EXPORT BarcodeKitDefinition {
public:
    struct KitDefinitionImpl;

    // `naming_flag`: barcode 12 gets the suffix "a". `pattern` holds one integer field, such as
    // "barcode%02i".
    BarcodeKitDefinition(std::string kit_name,
                         int first_index,
                         int last_index,
                         bool is_both_ends,
                         bool naming_flag,
                         std::string pattern);
    // Only copies: a move would leave the source without its implementation.
    BarcodeKitDefinition(const BarcodeKitDefinition&) = default;
    BarcodeKitDefinition& operator=(const BarcodeKitDefinition&) = default;
    ~BarcodeKitDefinition() = default;

    [[nodiscard]] std::string kit_name() const;
    [[nodiscard]] int first_index() const;
    [[nodiscard]] int last_index() const;
    [[nodiscard]] bool is_both_ends() const;

    // The name of barcode `index`: the pattern itself when the kit has no numbered barcodes
    // (first index negative or above the last). std::out_of_range for an index outside the kit,
    // std::runtime_error for a pattern without exactly one integer field. The second argument
    // has no effect.
    [[nodiscard]] std::string generate_barcode_name(int index, int) const;

private:
    std::shared_ptr<const KitDefinitionImpl> m_impl;
};

}  // namespace apps::server_query
