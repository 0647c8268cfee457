#pragma once
// ThreadExit: what a thread ended by pthread_exit or pthread_cancel is unwound with. Python ends
// its daemon threads so when they take the interpreter lock while it shuts down, and a handler
// that swallows the unwind makes glibc abort the process. So every catch (...) that does not
// rethrow, on any path a thread may be ended through (a wait that calls back into a caller,
// user callbacks), comes after
//     catch (const common::ThreadExit&) { throw; }
// A header only; any thread, any folder.

#include <cxxabi.h>

namespace common {

using ThreadExit = abi::__forced_unwind;

}  // namespace common
