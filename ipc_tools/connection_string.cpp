/*
 * Writes and splits the key-value lists behind both connection strings. get_kvps scans from left
 * to right, one pair per turn, and rejects the whole list at the first bad pair, while format_kvp
 * refuses the one character that the scan splits on.
 */
#include "ipc_tools/connection_string.h"

#include <stdexcept>

namespace ipc_tools::connection_string {

const std::string KEY_CONNECTION_CLIENT_TIMEOUT = "timeout_interval";
const std::string KEY_CLIENT_NAME = "client_name";
const std::string KEY_CONNECTED_CLIENT_UID = "client_uid";
const std::string KEY_CONNECTED_SERVER_VERSION = "server_version";
const std::string KEY_CONNECTED_SERVER_MINIMAP_VERSION = "minimap_version";

std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text) {
    std::map<std::string, std::string> pairs;
    if (text.empty()) {
        return pairs;
    }
    // A lone ">" is malformed rather than an empty list, because it has no '='.
    if (text.front() != '>' || text.find('=') == std::string::npos) {
        return std::nullopt;
    }
    // A trailing '>' ends the list.
    size_t start = 1;
    while (start < text.size()) {
        size_t end = text.find('>', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t equals = text.find('=', start);
        // An '=' at or past the end belongs to a later pair, so ">a>b=1" fails, as does an empty
        // key. The first '=' splits, so ">a=b=c" gives "b=c" for "a"; an empty value is accepted.
        if (equals == std::string::npos || equals >= end || equals == start) {
            return std::nullopt;
        }
        pairs[text.substr(start, equals - start)] = text.substr(equals + 1, end - equals - 1);
        start = end + 1;
    }
    return pairs;
}

std::string format_kvp(const std::string& key, const std::string& value) {
    if (value.find('>') != std::string::npos) {
        throw std::runtime_error("Invalid character '>' in the value of '" + key + "': " + value);
    }
    return ">" + key + "=" + value;
}

}  // namespace ipc_tools::connection_string
