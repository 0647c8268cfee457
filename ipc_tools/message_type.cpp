/*
 * Translates message types to their names, to the codes simple messages carry on the wire, and
 * back. Each table is indexed by its number, so reading a code is a bounds check and an array
 * access, while finding the code of a type is a linear search. Unmatched input gives a neutral
 * answer instead of an exception: "<unknown>", no value or UNSET.
 */
#include "ipc_tools/message_type.h"

#include <array>

namespace ipc_tools {

namespace {

// The position of a name must equal the enum value of its type. The size is fixed at 44, so a
// dropped entry would still compile but leave a null pointer at the end.
constexpr std::array<const char*, 44> TYPE_NAMES = {
    "UNSET",
    "INVALID_PROTOCOL",
    "BAD_REQUEST",
    "CONNECT",
    "CONNECTED",
    "INVALID_CONFIG",
    "INVALID_BARCODE_KIT",
    "INVALID_ALIGNER_OPTIONS",
    "INVALID_INDEX",
    "INVALID_BED",
    "DISCONNECT",
    "DISCONNECTED",
    "TERMINATE",
    "SHUTTING_DOWN",
    "GET_STATISTICS",
    "RETURN_STATISTICS",
    "LOAD_CONFIG",
    "GET_CONFIGS",
    "RETURN_CONFIGS",
    "LOAD_INDEX",
    "GET_INDICES",
    "LOAD_BED",
    "PASS_FIRST_RAW_BLOCK",
    "NOT_READY",
    "PASS_NEXT_RAW_BLOCK",
    "PASS_READ_BATCH",
    "CLIENT_NOT_RECOGNISED",
    "RAW_BLOCK_ACCEPTED",
    "BATCH_ACCEPTED",
    "GET_FIRST_CALLED_BLOCK",
    "RETURN_FIRST_CALLED_BLOCK",
    "NONE_PENDING",
    "GET_NEXT_CALLED_BLOCK",
    "RETURN_NEXT_CALLED_BLOCK",
    "RETURN_COMPLETED_BATCH",
    "GET_BARCODE_KITS",
    "HEARTBEAT_PING",
    "HEARTBEAT_ECHO",
    "QUERY",
    "RESPONSE",
    "LOADING",
    "SUCCESS",
    "REQUEST_FAILED",
    "NO_MORE_DATA",
};

// Index: the wire code of the simple request or reply.
constexpr std::array<MessageType, 15> REQUEST_TYPES = {
    CONNECT,      DISCONNECT,  TERMINATE, GET_STATISTICS,   LOAD_CONFIG,
    GET_CONFIGS,  GET_FIRST_CALLED_BLOCK, GET_NEXT_CALLED_BLOCK, LOAD_INDEX,
    GET_INDICES,  LOAD_BED,    GET_BARCODE_KITS, HEARTBEAT_PING, QUERY,
    NO_MORE_DATA,
};

// The order is the wire code: HEARTBEAT_ECHO stands at index 13, so it is sent as 13. New types
// can only go at the end.
constexpr std::array<MessageType, 19> REPLY_TYPES = {
    CONNECTED,          DISCONNECTED, SHUTTING_DOWN,     INVALID_CONFIG,
    INVALID_BARCODE_KIT, CLIENT_NOT_RECOGNISED, RAW_BLOCK_ACCEPTED, BATCH_ACCEPTED,
    NOT_READY,          NONE_PENDING, BAD_REQUEST,       INVALID_INDEX,
    INVALID_BED,        HEARTBEAT_ECHO, RESPONSE,        LOADING,
    SUCCESS,            REQUEST_FAILED, INVALID_ALIGNER_OPTIONS,
};

template <size_t N>
std::optional<uint32_t> code_of(const std::array<MessageType, N>& table, MessageType type) {
    // A type missing from the table runs off the end and gives no value, which keeps it distinct
    // from code 0.
    for (size_t code = 0; code < N; ++code) {
        if (table[code] == type) {
            return static_cast<uint32_t>(code);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string message_type_as_string(MessageType type) {
    // Widened to a signed type so that a negative enum value fails the range check instead of
    // becoming a huge index.
    const auto index = static_cast<int64_t>(type);
    if (index < 0 || index >= static_cast<int64_t>(TYPE_NAMES.size())) {
        return "<unknown>";
    }
    return TYPE_NAMES[static_cast<size_t>(index)];
}

std::string current_version_as_string() {
    return std::to_string(CURRENT_VERSION_MAJOR) + "." + std::to_string(CURRENT_VERSION_MINOR) + "." +
           std::to_string(CURRENT_VERSION_PATCH);
}

std::optional<uint32_t> simple_request_code(MessageType type) {
    return code_of(REQUEST_TYPES, type);
}

std::optional<uint32_t> simple_reply_code(MessageType type) {
    return code_of(REPLY_TYPES, type);
}

MessageType request_type_from_code(uint32_t code) {
    return code < REQUEST_TYPES.size() ? REQUEST_TYPES[code] : UNSET;
}

MessageType reply_type_from_code(uint32_t code) {
    return code < REPLY_TYPES.size() ? REPLY_TYPES[code] : UNSET;
}

}  // namespace ipc_tools
