// Uncompressed BAM records from an untrusted file: every record is read or refused with a
// text, never past the buffer.

#include "bam/bam_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<brim::bam::RefSeq> refs = {{"chr1", 1000}, {"chr2", 2000}};
    brim::bam::io::IOBuffer in{reinterpret_cast<const char*>(data), size, 0};
    brim::bam::BamRecord record;
    std::string error;
    while (in.offset < in.size && record.deserialise(in, refs, error)) {
        std::vector<char> bytes;
        std::string ignored;
        (void)record.serialise(bytes, ignored);
    }
    return 0;
}
