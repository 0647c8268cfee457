/*
 * Joins the numbers' text from VersionTag, a plus sign and the commit into one string.
 */
#include "apps/application_version.h"

#include "apps/version_tag.h"

namespace apps {

std::string application_version_string(bool /*verbose*/) {
    return VersionTag(SEQ_RELAY_VERSION_MAJOR, SEQ_RELAY_VERSION_MINOR, SEQ_RELAY_VERSION_PATCH).text + "+" +
           SEQ_RELAY_COMMIT;
}

}  // namespace apps
