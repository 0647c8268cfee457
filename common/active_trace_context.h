#pragma once
// The output side of tracing: one process-wide "tracing" active object that writes every trace
// line, in the order posted, to standard output, standard error, the verbose channel logger, a
// custom function or rolling ".trace" files. Lines are formatted on the calling threads (any
// thread may post); writers, folder, unique id and the open file are touched only by tasks on
// the tracing thread, so settings apply exactly between the lines posted before and after them.

#include "common/active_object.h"
#include "common/private_append_file.h"
#include "common/trace_mode.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace common::diagnostics::tracing {

// "<ms>.<µs within the ms, 3 digits>ms " of a time since the epoch or of a duration.
std::string create_timestamp(std::chrono::nanoseconds t);

// "thread:" followed by the calling thread's id as the standard library prints it.
std::string current_thread_id();

class ActiveTraceContext {
public:
    using Writer = std::function<void(const std::string&)>;

    // Made on first use (starting the "tracing" thread); lives until process exit.
    static ActiveTraceContext& instance();

    // True once the process-wide instance has been destroyed at exit; lines are then dropped.
    static bool destroyed() noexcept;

    // "<time> <thread> <name> <tag>[ <extra>]", stamped now on the calling thread.
    std::string decorate_output(const std::string& tag, const std::string& name) const;
    std::string decorate_output(const std::string& tag, const std::string& name, const std::string& extra) const;

    // Hands the line to the writer of `mode` on the tracing thread; none and exclude write nothing.
    void post_message(TraceMode mode, const std::string& line);
    void post_message(TraceMode mode, std::string&& line);

    void set_custom_writer(Writer writer);
    // Sets the folder only while none is set; the id (prefixed by "_") only when not empty.
    void set_file_tracing_info(std::string folder, std::string unique_id);
    void set_max_file_size(std::uint64_t bytes);

    // Returns when every line posted before the call has been written.
    void flush();

    const std::string m_entry_tag = "[ENTER] ";
    const std::string m_exit_tag = "[LEAVE] ";
    const std::string m_message_tag = "[TRACE] ";
    const std::string m_file_extension = ".trace";

    ActiveTraceContext(const ActiveTraceContext&) = delete;
    ActiveTraceContext& operator=(const ActiveTraceContext&) = delete;

private:
    ActiveTraceContext();
    ~ActiveTraceContext();

    void write_line(TraceMode mode, const std::string& line);
    void write_to_trace_file(const std::string& line);
    void initialise_file_tracing();
    void set_next_trace_ofstream();
    const std::string& executable_stem();

    std::uint64_t m_max_file_size = 7340032;
    std::uint64_t m_file_index = 0;
    PrivateAppendFile m_trace_file;
    std::string m_trace_folder;
    std::string m_unique_id;
    std::string m_file_prefix;
    std::optional<std::string> m_executable_stem;
    Writer m_custom_writer;
    Writer m_stdout_writer;
    Writer m_stderr_writer;
    Writer m_boost_writer;
    Writer m_trace_file_writer;
    Writer m_win_dbg_out_writer;
    // Last member: destroyed first, so queued lines are written while the writers still exist.
    ActiveObject m_active_object;
};

}  // namespace common::diagnostics::tracing
