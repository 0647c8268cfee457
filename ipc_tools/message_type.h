#pragma once
// The 44 kinds of protocol message, their names and the codes that simple requests and replies
// carry on the wire. Pure functions over constant tables: callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace ipc_tools {

// Numbering is part of the protocol: never reorder.
enum MessageType : int32_t {
    UNSET = 0,
    INVALID_PROTOCOL = 1,
    BAD_REQUEST = 2,
    CONNECT = 3,
    CONNECTED = 4,
    INVALID_CONFIG = 5,
    INVALID_BARCODE_KIT = 6,
    INVALID_ALIGNER_OPTIONS = 7,
    INVALID_INDEX = 8,
    INVALID_BED = 9,
    DISCONNECT = 10,
    DISCONNECTED = 11,
    TERMINATE = 12,
    SHUTTING_DOWN = 13,
    GET_STATISTICS = 14,
    RETURN_STATISTICS = 15,
    LOAD_CONFIG = 16,
    GET_CONFIGS = 17,
    RETURN_CONFIGS = 18,
    LOAD_INDEX = 19,
    GET_INDICES = 20,
    LOAD_BED = 21,
    PASS_FIRST_RAW_BLOCK = 22,
    NOT_READY = 23,
    PASS_NEXT_RAW_BLOCK = 24,
    PASS_READ_BATCH = 25,
    CLIENT_NOT_RECOGNISED = 26,
    RAW_BLOCK_ACCEPTED = 27,
    BATCH_ACCEPTED = 28,
    GET_FIRST_CALLED_BLOCK = 29,
    RETURN_FIRST_CALLED_BLOCK = 30,
    NONE_PENDING = 31,
    GET_NEXT_CALLED_BLOCK = 32,
    RETURN_NEXT_CALLED_BLOCK = 33,
    RETURN_COMPLETED_BATCH = 34,
    GET_BARCODE_KITS = 35,
    HEARTBEAT_PING = 36,
    HEARTBEAT_ECHO = 37,
    QUERY = 38,
    RESPONSE = 39,
    LOADING = 40,
    SUCCESS = 41,
    REQUEST_FAILED = 42,
    NO_MORE_DATA = 43,
};

// Code of a QUERY request, carried in the value of its simple request.
enum class QueryCode : uint32_t {
    undefined = 0,
    internal_state = 1,
    unrecognised = 2,
};

// Version that every message built here carries.
inline constexpr uint32_t CURRENT_VERSION_MAJOR = 21;
inline constexpr uint32_t CURRENT_VERSION_MINOR = 0;
inline constexpr uint32_t CURRENT_VERSION_PATCH = 0;

// The type's name ("PASS_FIRST_RAW_BLOCK"); "<unknown>" for a value outside the table.
std::string message_type_as_string(MessageType type);

// "21.0.0".
std::string current_version_as_string();

// The wire code of a simple request or reply type, or nothing for any other type.
std::optional<uint32_t> simple_request_code(MessageType type);
std::optional<uint32_t> simple_reply_code(MessageType type);

// The type of a simple request or reply code; UNSET for a code outside the table.
MessageType request_type_from_code(uint32_t code);
MessageType reply_type_from_code(uint32_t code);

}  // namespace ipc_tools
