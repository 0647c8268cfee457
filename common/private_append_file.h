#pragma once
// An append-only file under a name that other users may predict (trace and log files). The name
// is opened without following a symbolic link, a new file is made readable and writable by its
// owner alone, and an existing file is used only when it is a regular file of this user with no
// other name. One thread at a time; the object owns its descriptor and closes it.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace common {

class PrivateAppendFile {
public:
    PrivateAppendFile() = default;
    ~PrivateAppendFile();
    PrivateAppendFile(PrivateAppendFile&& other) noexcept;
    PrivateAppendFile& operator=(PrivateAppendFile&& other) noexcept;
    PrivateAppendFile(const PrivateAppendFile&) = delete;
    PrivateAppendFile& operator=(const PrivateAppendFile&) = delete;

    /// Closes the open file, then opens `path` for appending. False, with nothing open, when the
    /// name is a link or names anything but a private regular file, or cannot be opened.
    [[nodiscard]] bool open(const std::filesystem::path& path);
    void close() noexcept;
    [[nodiscard]] bool is_open() const noexcept { return m_fd >= 0; }

    /// Bytes in the file: its size when opened plus what has been appended since.
    [[nodiscard]] std::uint64_t size() const noexcept { return m_size; }

    /// Appends the pieces in one write, unbuffered. False when not all of it was written.
    [[nodiscard]] bool append(std::string_view first, std::string_view second = {});

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

}  // namespace common
