/*
 * Turns trace calls into lines and delivers them through a queue: decorate_output builds the text,
 * post_message queues it, and write_line picks the writer on the tracing thread. Settings travel
 * through the same queue, which is why the members they change need no lock. The trace file is
 * opened when the first line for it arrives and replaced once it reaches the size limit. An atomic
 * lifetime state lets the free flush() skip an instance that has already been destroyed.
 */
#include "common/active_trace_context.h"

#include "common/io_utils.h"
#include "common/logger.h"
#include "common/trace_configuration.h"
#include "common/trace_testability.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace common::diagnostics::tracing {

namespace {

constexpr const char* FOLDER_ENV_VAR = "KVR_BASECALL_TRACE_FOLDER";
// Series name of trace files when the executable's path cannot be resolved.
constexpr const char* FALLBACK_FILE_STEM = "seq_relay";

// not_made is kept apart from destroyed, because before first use destroyed() must return false
// for flush() to reach the instance.
enum class Lifetime : int { not_made, alive, destroyed };
// Trivially destructible, so it can still be read while and after statics are destroyed.
std::atomic<Lifetime> g_lifetime{Lifetime::not_made};

// std::to_chars writes no terminating null; the returned pointer past the last digit is where the
// caller goes on.
char* write_number(char* out, char* end, std::uint64_t value) {
    return std::to_chars(out, end, value).ptr;
}

}  // namespace

// Digits below a microsecond are cut off, not rounded: 1234567890 ns gives "1234.567ms " and -1500
// ns gives "-0.001ms ".
std::string create_timestamp(std::chrono::nanoseconds t) {
    // The magnitude is formed in unsigned arithmetic, because negating the smallest signed 64-bit
    // count would overflow.
    const auto count = t.count();
    // A clock that steps back can give a negative duration: written with a sign.
    const std::uint64_t magnitude =
        count < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    // Large enough for the longest result of 21 characters: a sign, 13 digits, the point, 3 digits
    // and "ms ".
    char buffer[40];
    char* out = buffer;
    char* const end = buffer + sizeof(buffer);
    if (count < 0) {
        *out++ = '-';
    }
    out = write_number(out, end, magnitude / 1000000);
    *out++ = '.';
    // The three digits are written one by one to keep leading zeros: 7 becomes "007".
    const auto micros = static_cast<unsigned>((magnitude / 1000) % 1000);
    *out++ = static_cast<char>('0' + micros / 100);
    *out++ = static_cast<char>('0' + micros / 10 % 10);
    *out++ = static_cast<char>('0' + micros % 10);
    *out++ = 'm';
    *out++ = 's';
    *out++ = ' ';
    return std::string(buffer, out);
}

namespace {

const std::string& thread_text() {
    // Built once per thread, on its first use there, so later lines skip the stream formatting.
    thread_local const std::string text = [] {
        std::ostringstream stream;
        stream << "thread:" << std::this_thread::get_id();
        return stream.str();
    }();
    return text;
}

}  // namespace

std::string current_thread_id() {
    return thread_text();
}

ActiveTraceContext& ActiveTraceContext::instance() {
    static ActiveTraceContext the_instance;
    return the_instance;
}

bool ActiveTraceContext::destroyed() noexcept {
    return g_lifetime.load(std::memory_order_acquire) == Lifetime::destroyed;
}

// The custom and debug-output writers start as functions that do nothing, since calling an empty
// std::function would throw. The active object is initialised last, so its thread starts when the
// writers are in place.
ActiveTraceContext::ActiveTraceContext()
    : m_custom_writer([](const std::string&) {}),
      m_stdout_writer([](const std::string& line) { std::cout << line << std::endl; }),
      m_stderr_writer([](const std::string& line) { std::cerr << line << std::endl; }),
      m_boost_writer([](const std::string& line) { SR_LOG_VERBOSE << line; }),
      m_trace_file_writer([this](const std::string& line) { write_to_trace_file(line); }),
      m_win_dbg_out_writer([](const std::string&) {}),
      m_active_object("tracing") {
    // Set directly, as no task is queued yet. A folder from the environment wins over later calls
    // of set_file_tracing_info, which fill only an empty one.
    if (const char* folder = std::getenv(FOLDER_ENV_VAR)) {
        m_trace_folder = folder;
    }
    g_lifetime.store(Lifetime::alive, std::memory_order_release);
}

ActiveTraceContext::~ActiveTraceContext() {
    // Stored before the members are destroyed: lines still queued are written while
    // m_active_object joins its worker, but destroyed() already returns true.
    g_lifetime.store(Lifetime::destroyed, std::memory_order_release);
}

std::string ActiveTraceContext::decorate_output(const std::string& tag, const std::string& name) const {
    static const std::string no_extra;
    return decorate_output(tag, name, no_extra);
}

std::string ActiveTraceContext::decorate_output(const std::string& tag,
                                                const std::string& name,
                                                const std::string& extra) const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string time = create_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now));
    const std::string& thread = thread_text();
    std::string line;
    line.reserve(time.size() + thread.size() + name.size() + tag.size() + extra.size() + 3);
    // The time text ends in a space of its own, so two spaces stand before the thread.
    line.append(time).append(" ").append(thread).append(" ").append(name).append(" ").append(tag);
    if (!extra.empty()) {
        line.append(" ").append(extra);
    }
    return line;
}

void ActiveTraceContext::post_message(TraceMode mode, const std::string& line) {
    // The copy gives the queued task its own text, so the caller may change or destroy the string
    // at once.
    post_message(mode, std::string(line));
}

void ActiveTraceContext::post_message(TraceMode mode, std::string&& line) {
    m_active_object.send([this, mode, line = std::move(line)] { write_line(mode, line); });
}

void ActiveTraceContext::write_line(TraceMode mode, const std::string& line) {
    switch (mode) {
    case TraceMode::verbose_log: m_boost_writer(line); break;
    case TraceMode::trace_file: m_trace_file_writer(line); break;
    case TraceMode::stdout: m_stdout_writer(line); break;
    case TraceMode::stderr: m_stderr_writer(line); break;
    case TraceMode::win_dbg_out: m_win_dbg_out_writer(line); break;
    case TraceMode::custom: m_custom_writer(line); break;
    default: break;
    }
}

void ActiveTraceContext::set_custom_writer(Writer writer) {
    // Without mutable the captured writer would be const in the task and be copied instead of
    // moved.
    m_active_object.send([this, writer = std::move(writer)]() mutable { m_custom_writer = std::move(writer); });
}

void ActiveTraceContext::set_file_tracing_info(std::string folder, std::string unique_id) {
    m_active_object.send([this, folder = std::move(folder), unique_id = std::move(unique_id)] {
        if (m_trace_folder.empty()) {
            m_trace_folder = folder;
        }
        if (!unique_id.empty()) {
            // Unlike the folder, a later id replaces an earlier one. It enters file names only
            // when initialise_file_tracing builds the prefix, so rolling an open file keeps the
            // old id.
            m_unique_id = "_" + unique_id;
        }
    });
}

void ActiveTraceContext::set_max_file_size(std::uint64_t bytes) {
    m_active_object.send([this, bytes] { m_max_file_size = bytes; });
}

void ActiveTraceContext::flush() {
    m_active_object.flush();
}

void ActiveTraceContext::write_to_trace_file(const std::string& line) {
    // Compared before writing, so a file may end above the limit: with limit 100 and size 99 the
    // line still goes in, and the next one rolls.
    if (m_trace_file.is_open() && m_trace_file.size() >= m_max_file_size) {
        set_next_trace_ofstream();
    }
    // Reached on the first line, after a failed write and after a roll that could not open its
    // file. If the file still cannot be opened, this line is dropped and the next one tries again.
    if (!m_trace_file.is_open()) {
        initialise_file_tracing();
    }
    // A failed write closes the file, so that the next line starts the next one.
    if (m_trace_file.is_open() && !m_trace_file.append(line, "\n")) {
        m_trace_file.close();
    }
}

const std::string& ActiveTraceContext::executable_stem() {
    if (!m_executable_stem) {
        try {
            m_executable_stem = common::executable_path().stem().string();
        } catch (const std::exception&) {
            m_executable_stem = FALLBACK_FILE_STEM;
        }
    }
    return *m_executable_stem;
}

void ActiveTraceContext::initialise_file_tracing() {
    const time_t now = std::time(nullptr);
    const std::tm utc = common::gmtime_threadsafe(&now);
    char time_text[32];
    // On a return of 0 the buffer's contents are unspecified, so it is made an empty string before
    // use.
    if (std::strftime(time_text, sizeof(time_text), "%F_T%H-%M-%S", &utc) == 0) {
        time_text[0] = '\0';
    }
    m_file_prefix = executable_stem() + m_unique_id + "_" + time_text + "_";
    set_next_trace_ofstream();
}

void ActiveTraceContext::set_next_trace_ofstream() {
    m_trace_file.close();
    if (m_trace_folder.empty()) {
        return;
    }
    const auto path =
        std::filesystem::path(m_trace_folder) / (m_file_prefix + std::to_string(m_file_index) + m_file_extension);
    // Advanced even if the open fails, so that a refused name is not tried again, and not reset
    // with a new prefix, so two prefixes made in the same second still give different names.
    ++m_file_index;
    // Trace file names are predictable: a link planted at one is refused, the line dropped.
    (void)m_trace_file.open(path);
}

void flush() {
    // Tested first, because instance() would otherwise return a reference to a destroyed object.
    if (!ActiveTraceContext::destroyed()) {
        ActiveTraceContext::instance().flush();
    }
}

namespace testability {

void set_trace_file_roll_size(std::uint64_t bytes) {
    ActiveTraceContext::instance().set_max_file_size(bytes);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
