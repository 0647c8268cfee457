/*
 * Fills two containers with the known options: a map from name to value type for lookup, and a
 * list that keeps the registration order, which the sorted map loses.
 */
#include "ipc_tools/registered_client_options.h"

#include <string>

namespace client_options {

// Names must be unique: for a repeated one emplace would keep the first type, while the list would
// hold the name twice.
template <typename T>
void RegisteredClientOptions::register_option(const std::string& name) {
    option_types.emplace(name, std::type_index(typeid(T)));
    ordered_names.push_back(name);
}

RegisteredClientOptions::RegisteredClientOptions() {
    register_option<std::string>("barcode_kits");
    register_option<bool>("require_barcodes_both_ends");
    register_option<bool>("enable_trim_barcodes");
    register_option<bool>("trim_adapters");
    register_option<bool>("trim_primers");
    register_option<std::string>("align_ref");
    register_option<std::string>("bed_file");
    register_option<std::string>("minimap_opt_string");
    register_option<bool>("move_enabled");
    register_option<std::string>("barcode_list");
    register_option<bool>("pair_by_channel");
    register_option<unsigned long>("chunk_size");
    register_option<bool>("estimate_poly_a");
    register_option<std::string>("poly_a_config");
}

}  // namespace client_options
