/*
 * Gathers the version tags from their sources: the build's macros, the protocol constants and two
 * sets of numbers fixed here. The software tag and the full version text both start from
 * build_numbers, so their numbers agree.
 */
#include "apps/library_versions.h"

#include "ipc_tools/message_type.h"

namespace apps {

namespace {

// Independent of the build numbers: a new build leaves these as they are until they are edited
// here.
constexpr int API_VERSION_MAJOR = 9;
constexpr int API_VERSION_MINOR = 1;
constexpr int API_VERSION_PATCH = 0;

constexpr int DATA_WRAPPERS_VERSION_MAJOR = 2;
constexpr int DATA_WRAPPERS_VERSION_MINOR = 0;
constexpr int DATA_WRAPPERS_VERSION_PATCH = 0;

VersionTag build_numbers() {
    return {SEQ_RELAY_VERSION_MAJOR, SEQ_RELAY_VERSION_MINOR, SEQ_RELAY_VERSION_PATCH};
}

}  // namespace

VersionTag software_version() {
    VersionTag tag = build_numbers();
    // Only the text gains the commit; the three numbers stay as built.
    tag.text = application_version_string();
    return tag;
}

VersionTag protocol_version() {
    return {static_cast<int>(ipc_tools::CURRENT_VERSION_MAJOR),
            static_cast<int>(ipc_tools::CURRENT_VERSION_MINOR),
            static_cast<int>(ipc_tools::CURRENT_VERSION_PATCH)};
}

VersionTag api_version() { return {API_VERSION_MAJOR, API_VERSION_MINOR, API_VERSION_PATCH}; }

VersionTag data_wrappers_version() {
    return {DATA_WRAPPERS_VERSION_MAJOR, DATA_WRAPPERS_VERSION_MINOR, DATA_WRAPPERS_VERSION_PATCH};
}

std::string application_version_string(bool /*verbose*/) {
    return build_numbers().text + "+" + SEQ_RELAY_COMMIT;
}

}  // namespace apps
