#include "common/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace brim::util {

void set_thread_name(const char* name) {
    char buffer[16] = {};
    std::strncpy(buffer, name, sizeof(buffer) - 1);
    // Naming is best effort; a failure changes nothing else.
    (void)pthread_setname_np(pthread_self(), buffer);
}

}  // namespace brim::util
