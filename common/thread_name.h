#pragma once
// Names the calling thread for debuggers and process listings.

namespace brim::util {

/// Keeps the first 15 characters of the name, the most the platform stores.
void set_thread_name(const char* name);

}  // namespace brim::util
