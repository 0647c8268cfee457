#pragma once
// Version numbers of the library and of the protocol it speaks, as plain values.
// Immutable after construction; safe to copy between threads.

#include "apps/export.h"

#include <string>

namespace apps {

struct SEQ_RELAY_EXPORT VersionTag {
    VersionTag(int major_number, int minor_number, int patch_number);

    int major;
    int minor;
    int patch;
    std::string text;
};

}  // namespace apps
