// Writes two trace lines to the folder given as its argument after deleting its own
// executable, so that the executable's path can no longer be resolved.

#include "common/trace.h"
#include "common/trace_context_builder.h"
#include "common/trace_testability.h"

#include <sstream>
#include <unistd.h>

namespace stem {
struct Writer {};
}

int main(int argc, char** argv) {
    namespace tracing = common::diagnostics::tracing;
    if (argc != 2 || unlink(argv[0]) != 0) {
        return 2;
    }
    unsetenv("KVR_BASECALL_TRACE_CONFIG");
    unsetenv("KVR_BASECALL_TRACE_FOLDER");
    tracing::context().using_trace_output_folder(argv[1]).initialise();
    std::istringstream config("stem::Writer trace_file");
    tracing::testability::configure_trace_domains(config);
    tracing::TraceDomain<stem::Writer>::write_trace("main", "one");
    tracing::TraceDomain<stem::Writer>::write_trace("main", "two");
    tracing::flush();
    return 0;
}
