#pragma once
// What a client sends with CONNECT: the connection parameters, and the connection string built
// from them (plus its reader, the server's half of the format). A plain record used by one thread
// at a time; the public client builds it and the engine copies it.

#include "data_wrappers/metadata.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ipc_tools {

class ConnectionInfo {
public:
    std::string config;
    std::string client_name;
    std::string barcode_kits;
    std::string align_ref;
    std::string minimap_opt_string;
    std::string bed_file;
    // interfaces::ReadPriority numbering; sent as the value of CONNECT, not in the string.
    int32_t priority = 2;
    // Registered client options under their names; only these travel in the string.
    brim::data_wrappers::v2::Metadata options;
    uint32_t timeout_interval = 0;

    // "<config>:>timeout_interval=<ms>>client_name=<name>" then ">name=value" for each registered
    // option held, in registration order. Makes align_ref and bed_file canonical first. Throws
    // std::runtime_error for a value that would break the format: a client name or option value
    // holding '>', or a configuration name holding ":>".
    [[nodiscard]] std::string build_connection_string();

    // The reader of connection strings. Returns nothing for a malformed option list, with `error`
    // saying so; on success `error` is cleared (it is untouched when there are no options).
    [[nodiscard]] static std::optional<ConnectionInfo> parse(const std::string& text, std::string& error);
};

}  // namespace ipc_tools
