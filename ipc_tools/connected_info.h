#pragma once
// What the server answers to CONNECT: its versions and the connection's client id, read from and
// written to the connected-info string, plus the GPU names that the client adds from the server's
// internal state. A plain record used by one thread at a time.

#include <optional>
#include <string>

namespace ipc_tools {

class ConnectedInfo {
public:
    std::string server_version;
    std::string minimap_version;
    // Never part of the connected-info string.
    std::string gpu_names;
    std::string client_uid;

    // ">client_uid=<id>>server_version=<v>>minimap_version=<v>". Throws std::runtime_error for a
    // value holding '>'.
    [[nodiscard]] std::string create_message_string() const;

    // Nothing when the text is malformed, lacks one of the three keys or carries an empty client
    // id (a connection cannot be addressed without one).
    [[nodiscard]] static std::optional<ConnectedInfo> parse(const std::string& text);
};

}  // namespace ipc_tools
