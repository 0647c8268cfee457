/*
 * Keeps a barcode kit's data in one shared constant block and turns barcode numbers into names. A
 * kit decoded by the server proxy is copied into a definition, whose copies then point to the same
 * block. Name requests go from the definition to the block, which checks the range before the
 * pattern is formatted.
 */
#include "apps/barcode_kit_definition_impl.h"

#include "bam/barcode_naming.h"

#include <stdexcept>
#include <utility>

namespace apps::server_query {

// The braces fill the struct by position, so this list must follow the order of its fields: the
// two indexes are both int and would swap unnoticed.
BarcodeKitDefinition::BarcodeKitDefinition(std::string kit_name,
                                           int first_index,
                                           int last_index,
                                           bool is_both_ends,
                                           bool naming_flag,
                                           std::string pattern)
        : m_impl(std::make_shared<const KitDefinitionImpl>(KitDefinitionImpl{
                  std::move(kit_name), first_index, last_index, is_both_ends, naming_flag, std::move(pattern)})) {}

std::string BarcodeKitDefinition::kit_name() const {
    return m_impl->kit_name;
}

int BarcodeKitDefinition::first_index() const {
    return m_impl->first_index;
}

int BarcodeKitDefinition::last_index() const {
    return m_impl->last_index;
}

bool BarcodeKitDefinition::is_both_ends() const {
    return m_impl->both_ends;
}

std::string BarcodeKitDefinition::generate_barcode_name(int index, int) const {
    // Tested before the range check, which a kit numbered 1 to 0 would fail for every index.
    if (m_impl->first_index < 0 || m_impl->first_index > m_impl->last_index) {
        return m_impl->pattern;
    }
    return m_impl->get_outer_barcode(index);
}

std::string BarcodeKitDefinition::KitDefinitionImpl::get_outer_barcode(int index) const {
    // Both ends belong to the kit: with 1 to 12, index 12 passes and 13 throws.
    if (index < first_index || index > last_index) {
        throw std::out_of_range("get_outer_barcode index " + std::to_string(index) + " out of range [" +
                                std::to_string(first_index) + " .. " + std::to_string(last_index) + "]");
    }
    return brim::util::barcode_naming::generate_normalised_id(pattern, index, naming_flag);
}

BarcodeKitDefinition create_barcode_kit_definition(const seq_relay::server_proxy::BarcodeKit& kit) {
    return {kit.kit_name, kit.first_index, kit.last_index, kit.both_ends, kit.naming_flag, kit.pattern};
}

}  // namespace apps::server_query
