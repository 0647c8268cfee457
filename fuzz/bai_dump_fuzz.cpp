// BAI index files from an untrusted source: the dump prints or refuses, never reads past the
// file or allocates by its counts.

#include "bam/bai_index_dump.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NullBuffer null_buffer;
    static const std::string path = "/tmp/bai_dump_fuzz_" + std::to_string(::getpid()) + ".bai";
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
