// BAI index files from an untrusted source: the dump prints or refuses, never reads past the
// file or allocates by its counts.

#include "bam/bai_index_dump.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>

namespace {

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A scratch file of this run, made by mkstemp so that no other user can predict its name, and
// removed at exit.
class ScratchFile {
public:
    ScratchFile() {
        m_path = (std::filesystem::temp_directory_path() / "bai_dump_fuzz_XXXXXX").string();
        const int fd = ::mkstemp(m_path.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        ::close(fd);
    }
    ~ScratchFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NullBuffer null_buffer;
    static const ScratchFile scratch;
    const std::string& path = scratch.path();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto* old = std::cout.rdbuf(&null_buffer);
    std::string error;
    (void)brim::bam::util::print_index_from_file(path, error);
    std::cout.rdbuf(old);
    return 0;
}
