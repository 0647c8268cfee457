/*
 * Appends formatted lines to a log file and changes to a newly named one when the next line would
 * exceed the size limit. consume makes that decision before each write, and open_current_file
 * derives the name from the clock.
 */
#include "common/log_file_backend.h"

#include "common/io_utils.h"

#include <utility>

namespace common::logging {

PrivateLogFileBackend::PrivateLogFileBackend(boost::filesystem::path directory, std::string name,
                                             std::uint64_t rotation_size)
        : m_directory(std::move(directory)), m_name(std::move(name)), m_rotation_size(rotation_size) {}

std::string PrivateLogFileBackend::file_name(std::time_t when) const {
    const std::tm local = common::localtime_threadsafe(&when);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
    return m_name + "_log-" + std::string(stamp, length) + ".log";
}

void PrivateLogFileBackend::open_current_file() {
    std::string name = file_name(std::time(nullptr));
    // Within one second the name stays the same, so the open file is kept even past the limit.
    if (m_file.is_open() && name == m_file_name) {
        return;
    }
    if (m_file.open((m_directory / name).string())) {
        m_file_name = std::move(name);
    } else {
        m_file_name.clear();
    }
}

void PrivateLogFileBackend::consume(const boost::log::record_view& /*record*/, const string_type& line) {
    const bool has_end = !line.empty() && line.back() == '\n';
    const std::uint64_t length = line.size() + (has_end ? 0 : 1);
    // With a limit of 100 and 95 bytes written, five characters plus newline make 101 and rotate.
    // An empty file accepts a line of any length.
    if (!m_file.is_open() || (m_file.size() > 0 && m_file.size() + length > m_rotation_size)) {
        open_current_file();
    }
    // A record that cannot be written is dropped; the next one opens the file again.
    if (m_file.is_open() && !m_file.append(line, has_end ? "" : "\n")) {
        m_file.close();
    }
}

}  // namespace common::logging
