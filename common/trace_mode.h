#pragma once
// Output mode of a trace domain, as the trace configuration file names it. Plain value type.

#include <cstdint>

namespace common::diagnostics::tracing {

enum class TraceMode : std::int32_t {
    none = 0,         // disabled
    verbose_log = 1,  // record of the verbose channel logger
    trace_file = 2,   // rolling ".trace" files
    stdout = 3,
    stderr = 4,
    win_dbg_out = 5,  // Windows debugger output: nothing on this platform
    custom = 6,       // the custom writer function
    exclude = 7,      // not an output: the name is excluded
};

}  // namespace common::diagnostics::tracing
