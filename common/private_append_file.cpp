#include "common/private_append_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace common {

PrivateAppendFile::~PrivateAppendFile() { close(); }

PrivateAppendFile::PrivateAppendFile(PrivateAppendFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_size(std::exchange(other.m_size, 0)) {}

PrivateAppendFile& PrivateAppendFile::operator=(PrivateAppendFile&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

bool PrivateAppendFile::open(const std::filesystem::path& path) {
    close();
    // O_NOFOLLOW refuses a link at the name itself; O_NONBLOCK keeps a planted FIFO from
    // blocking the open. Both are decided by the kernel in the same step that creates the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    // Another user's file (which that user could read) or a second name of some other file of
    // ours (a hard link planted at the name) is refused as well.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1 || ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

void PrivateAppendFile::close() noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        m_size = 0;
    }
}

bool PrivateAppendFile::append(std::string_view first, std::string_view second) {
    if (m_fd < 0) {
        return false;
    }
    iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                       {const_cast<char*>(second.data()), second.size()}};
    iovec* next = pieces;
    int count = second.empty() ? 1 : 2;
    while (count > 0) {
        const ssize_t written = ::writev(m_fd, next, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        m_size += static_cast<std::uint64_t>(written);
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

}  // namespace common
