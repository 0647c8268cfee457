/*
 * Stores the three numbers and joins them once into dotted text, so 1, 2, 3 gives "1.2.3".
 */
#include "apps/version_tag.h"

namespace apps {

VersionTag::VersionTag(int major_number, int minor_number, int patch_number)
        : major(major_number),
          minor(minor_number),
          patch(patch_number),
          text(std::to_string(major_number) + "." + std::to_string(minor_number) + "." +
               std::to_string(patch_number)) {}

}  // namespace apps
