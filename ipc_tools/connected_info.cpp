/*
 * Converts a ConnectedInfo to its key-value text and back, on top of format_kvp and get_kvps. Both
 * directions use the same three key constants, so a written record parses again as long as its
 * client uid is not empty.
 */
#include "ipc_tools/connected_info.h"

#include "common/trace.h"
#include "ipc_tools/connection_string.h"

namespace ipc_tools {

using namespace connection_string;

namespace {

using Tracing = common::diagnostics::tracing::TraceDomainHelper<ConnectedInfo>;

}  // namespace

std::string ConnectedInfo::create_message_string() const {
    auto trace = Tracing::create_trace("create_message_string");
    std::string text = format_kvp(KEY_CONNECTED_CLIENT_UID, client_uid) +
                       format_kvp(KEY_CONNECTED_SERVER_VERSION, server_version) +
                       format_kvp(KEY_CONNECTED_SERVER_MINIMAP_VERSION, minimap_version);
    trace.message(text);
    return text;
}

std::optional<ConnectedInfo> ConnectedInfo::parse(const std::string& text) {
    auto trace = Tracing::create_trace("parse");
    trace.message(text);
    const auto pairs = get_kvps(text);
    if (!pairs) {
        return std::nullopt;
    }
    const auto uid = pairs->find(KEY_CONNECTED_CLIENT_UID);
    const auto version = pairs->find(KEY_CONNECTED_SERVER_VERSION);
    const auto minimap = pairs->find(KEY_CONNECTED_SERVER_MINIMAP_VERSION);
    // The versions need only be present and may be empty, while the uid must also hold text. Other
    // keys in the list are ignored. All three iterators are tested before uid is dereferenced.
    if (uid == pairs->end() || version == pairs->end() || minimap == pairs->end() || uid->second.empty()) {
        return std::nullopt;
    }
    ConnectedInfo info;
    info.client_uid = uid->second;
    info.server_version = version->second;
    info.minimap_version = minimap->second;
    return info;
}

}  // namespace ipc_tools
