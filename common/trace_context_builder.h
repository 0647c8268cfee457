#pragma once
// Process-wide tracing set-up: collects a custom writer, a trace configuration file, the trace
// folder and a unique id for trace file names, and applies them once, at the first
// initialise(). The setters are not locked: call them from one thread, before initialise().

#include "common/copy_and_move_disabled.h"

#include <functional>
#include <string>

namespace common::diagnostics::tracing {

class AbstractContextBuilder : copy_and_move_disabled<AbstractContextBuilder> {
public:
    virtual AbstractContextBuilder& with_custom_trace_writer(std::function<void(const std::string&)> writer) = 0;
    virtual AbstractContextBuilder& with_trace_domains_file(std::string path) = 0;
    // KVR_BASECALL_TRACE_FOLDER, when set, wins over this folder. Tracing never creates it.
    virtual AbstractContextBuilder& using_trace_output_folder(std::string folder) = 0;
    // A negative id is ignored.
    virtual AbstractContextBuilder& with_trace_file_unique_id(int id) = 0;
    // Ignored unless made only of ASCII letters, digits, ".", "_" and "-".
    virtual AbstractContextBuilder& with_trace_file_unique_id(std::string id) = 0;
    // Applies the settings; only the first call in the process does anything.
    virtual void initialise() = 0;

protected:
    ~AbstractContextBuilder() = default;
};

// The one builder of the process.
AbstractContextBuilder& context();

}  // namespace common::diagnostics::tracing
