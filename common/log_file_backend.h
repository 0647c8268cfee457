#pragma once
// Boost.Log backend of the two log file sinks: writes each formatted record, ended by a newline,
// to "<directory>/<name>_log-<local date>_<time>.log" and starts a file of the current time once
// the next record would take the file past the rotation size. A file of the same second is the
// same file, appended to. Files are opened as PrivateAppendFile, so a link planted under a
// coming name is refused and the records meant for it are dropped. Called by its synchronous
// sink frontend under the frontend's lock; the backend owns its open file.

#include "common/private_append_file.h"

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include <cstdint>
#include <ctime>
#include <string>

namespace common::logging {

class PrivateLogFileBackend
        : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    PrivateLogFileBackend(boost::filesystem::path directory, std::string name, std::uint64_t rotation_size);

    void consume(const boost::log::record_view& record, const string_type& line);

private:
    /// The file name for records written at `when`; the name is taken literally, "%" included.
    [[nodiscard]] std::string file_name(std::time_t when) const;
    /// Opens the file of the current second unless it is the one already open.
    void open_current_file();

    boost::filesystem::path m_directory;
    std::string m_name;
    std::uint64_t m_rotation_size;
    PrivateAppendFile m_file;
    std::string m_file_name;
};

}  // namespace common::logging
