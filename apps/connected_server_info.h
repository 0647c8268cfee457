#pragma once
// What the server told a client at its latest connection: the id it gave the client, its
// versions and the names of its compute devices. A plain value, filled by
// SeqRelay::get_connected_server_info and owned by the caller.

#include <string>

namespace apps {

struct ConnectedServerInfo {
    std::string client_uid;
    std::string server_version;
    std::string minimap_version;
    // The device names joined by "|", in name order.
    std::string gpu_names;
};

}  // namespace apps
