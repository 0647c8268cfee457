// Uncompressed BAM records from an untrusted file: every record is read or refused with a
// text, never past the buffer, and a record that is read round-trips: it serialises, the bytes
// read back, and the record read back is the same (same bytes again, same SAM text and span).

#include "bam/bam_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void round_trip_failed(const char* what, const std::string& detail) {
    std::fprintf(stderr, "BAM record round trip failed: %s %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<brim::bam::RefSeq> refs = {{"chr1", 1000}, {"chr2", 2000}};
    brim::bam::io::IOBuffer in{reinterpret_cast<const char*>(data), size, 0};
    brim::bam::BamRecord record;
    std::string error;
    while (in.offset < in.size && record.deserialise(in, refs, error)) {
        std::vector<char> bytes;
        std::string failure;
        if (!record.serialise(bytes, failure)) {
            round_trip_failed("serialise:", failure);
        }
        brim::bam::io::IOBuffer again{bytes.data(), bytes.size(), 0};
        brim::bam::BamRecord back;
        if (!back.deserialise(again, refs, failure)) {
            round_trip_failed("read back:", failure);
        }
        if (again.offset != bytes.size()) {
            round_trip_failed("read back a different length for", record.sam_line);
        }
        std::vector<char> bytes_back;
        if (!back.serialise(bytes_back, failure) || bytes_back != bytes) {
            round_trip_failed("other bytes for", record.sam_line);
        }
        if (back.sam_line != record.sam_line || back.ref_span != record.ref_span) {
            round_trip_failed("other SAM text or span for", record.sam_line + " / " + back.sam_line);
        }
    }
    return 0;
}
