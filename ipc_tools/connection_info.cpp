/*
 * Builds the connection string from a ConnectionInfo and parses such a string back into one.
 * Building writes the configuration name, the timeout, the client name and then the registered
 * options held in the metadata. Parsing cuts at the first ":>", gives the rest to get_kvps and
 * converts each option's text to its registered type. Both directions walk the same registered
 * names, so an option must be registered to be sent or read.
 */
#include "ipc_tools/connection_info.h"

#include "common/io_utils.h"
#include "common/trace.h"
#include "ipc_tools/connection_string.h"
#include "ipc_tools/registered_client_options.h"

#include <sstream>
#include <stdexcept>
#include <typeindex>

namespace ipc_tools {

using namespace connection_string;

namespace {

using Tracing = common::diagnostics::tracing::TraceDomainHelper<ConnectionInfo>;

// The ':' closes the configuration name and the '>' already belongs to the first pair.
const std::string CONFIG_SEPARATOR = ":>";

// Reads a value with the stream extraction of its registered type. The stream state is not
// tested: an unreadable value stays as the extraction leaves it.
template <typename T>
void insert_extracted(brim::data_wrappers::v2::Metadata& options, const std::string& name, const std::string& text) {
    std::istringstream stream(text);
    T value{};
    stream >> value;
    options.insert<T>(name, value);
}

void insert_option(brim::data_wrappers::v2::Metadata& options, const std::string& name, std::type_index type,
                   const std::string& text) {
    // Strings are inserted whole, because stream extraction would stop at the first space. The
    // type must match one of these branches exactly; an option of another type is not inserted.
    if (type == typeid(std::string)) {
        options.insert(name, text);
    } else if (type == typeid(bool)) {
        // Without std::boolalpha the stream reads a bool as 0 or 1, not as a word.
        insert_extracted<bool>(options, name, text);
    } else if (type == typeid(unsigned long)) {
        insert_extracted<uint64_t>(options, name, text);
    } else if (type == typeid(int)) {
        insert_extracted<int32_t>(options, name, text);
    } else if (type == typeid(unsigned int)) {
        insert_extracted<uint32_t>(options, name, text);
    } else if (type == typeid(long)) {
        insert_extracted<int64_t>(options, name, text);
    } else if (type == typeid(float)) {
        insert_extracted<float>(options, name, text);
    } else if (type == typeid(double)) {
        insert_extracted<double>(options, name, text);
    }
}

std::string string_option(const brim::data_wrappers::v2::Metadata& options, const std::string& name) {
    return brim::data_wrappers::v2::value_or<std::string>(options, name, {});
}

}  // namespace

std::string ConnectionInfo::build_connection_string() {
    align_ref = common::make_canonical_path(align_ref);
    bed_file = common::make_canonical_path(bed_file);

    // parse cuts at the first ":>", so a name such as "a:>b" would come back as "a", followed by a
    // list starting with ">b:", which get_kvps rejects.
    if (config.find(CONFIG_SEPARATOR) != std::string::npos) {
        throw std::runtime_error("Invalid characters '" + CONFIG_SEPARATOR + "' in the configuration name: " + config);
    }
    // Only the ':' is added here, since format_kvp puts the '>' in front of the first pair.
    std::string text = config + ":";
    text += format_kvp(KEY_CONNECTION_CLIENT_TIMEOUT, std::to_string(timeout_interval));
    text += format_kvp(KEY_CLIENT_NAME, client_name);
    const client_options::RegisteredClientOptions registered;
    // Option values come from the metadata alone; plain fields such as barcode_kits are not
    // written to the string.
    for (const auto& name : registered.ordered_names) {
        if (options.exists(name)) {
            text += format_kvp(name, options.get_as_string(name));
        }
    }
    return text;
}

std::optional<ConnectionInfo> ConnectionInfo::parse(const std::string& text, std::string& error) {
    auto trace = Tracing::create_trace("parse");
    trace.message(text);
    ConnectionInfo info;
    const size_t separator = text.find(CONFIG_SEPARATOR);
    std::string rest;
    if (separator == std::string::npos) {
        // Without a separator the whole text is the configuration name. It is also kept as the
        // rest, so that a text starting with '>' is still read as a list.
        info.config = text;
        rest = text;
    } else {
        info.config = text.substr(0, separator);
        // Skips the ':' but keeps the '>' that get_kvps expects: "fast:>client_name=x" gives
        // "fast" and ">client_name=x".
        rest = text.substr(separator + 1);
    }
    if (rest.empty() || rest.front() != '>') {
        return info;
    }

    // Set before the work starts so that both failing returns below carry it; success clears it at
    // the end.
    error = "Failed to parse barcoding options in connection string: " + rest;
    const auto pairs = get_kvps(rest);
    if (!pairs) {
        return std::nullopt;
    }
    if (const auto name = pairs->find(KEY_CLIENT_NAME); name != pairs->end()) {
        info.client_name = name->second;
    }
    if (const auto timeout = pairs->find(KEY_CONNECTION_CLIENT_TIMEOUT); timeout != pairs->end()) {
        std::istringstream stream(timeout->second);
        uint32_t value = 0;
        // A timeout without a leading number, or one too large for 32 bits, fails the whole parse.
        // Text after the number is ignored, so "12ms" gives 12.
        if (!(stream >> value)) {
            return std::nullopt;
        }
        info.timeout_interval = value;
    }
    const client_options::RegisteredClientOptions registered;
    for (const auto& name : registered.ordered_names) {
        if (const auto pair = pairs->find(name); pair != pairs->end()) {
            // Each ordered name needs an entry in option_types, because at() does not supply a
            // missing one.
            insert_option(info.options, name, registered.option_types.at(name), pair->second);
        }
    }
    // These four fields repeat values that also stay in the options.
    info.barcode_kits = string_option(info.options, "barcode_kits");
    info.align_ref = string_option(info.options, "align_ref");
    info.bed_file = string_option(info.options, "bed_file");
    info.minimap_opt_string = string_option(info.options, "minimap_opt_string");
    error.clear();
    return info;
}

}  // namespace ipc_tools
