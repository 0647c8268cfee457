#pragma once
// Keys and key-value list syntax shared by the connection string (sent with CONNECT) and the
// connected-info string (its reply): a list of '>' key '=' value pairs, nothing escaped. The key
// constants are made at start-up and only read afterwards; the functions keep no state.

#include <map>
#include <optional>
#include <string>

namespace ipc_tools::connection_string {

extern const std::string KEY_CONNECTION_CLIENT_TIMEOUT;         // "timeout_interval"
extern const std::string KEY_CLIENT_NAME;                       // "client_name"
extern const std::string KEY_CONNECTED_CLIENT_UID;              // "client_uid"
extern const std::string KEY_CONNECTED_SERVER_VERSION;          // "server_version"
extern const std::string KEY_CONNECTED_SERVER_MINIMAP_VERSION;  // "minimap_version"

// The pairs of a key-value list; an empty text gives no pairs, a malformed one nothing. A key
// that comes again replaces the earlier value.
std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text);

// ">" key "=" value. Throws std::runtime_error when the value holds '>', which would end the pair
// early and let the rest of the value pose as further pairs.
std::string format_kvp(const std::string& key, const std::string& value);

}  // namespace ipc_tools::connection_string
