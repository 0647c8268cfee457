// SAM text from an untrusted source: the parser may refuse it or throw the standard conversion
// errors, but must never read or write out of bounds; what it accepts must print and pack.

#include "bam/bam_utils.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<brim::bam::RefSeq> refs = {{"chr1", 1000}, {"chr2", 2000}};
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string error;
    uint64_t key = 0;
    (void)brim::bam::util::parse_sam_line_get_sorting_key(line, key, refs, error);
    brim::bam::BamRecord record;
    try {
        if (!brim::bam::util::parse_sam_line_to_bam_record(line, record, refs, error)) {
            return 0;
        }
    } catch (const std::logic_error&) {  // std::invalid_argument, std::out_of_range
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::vector<char> bytes;
    if (record.serialise(bytes, error)) {
        brim::bam::io::IOBuffer in{bytes.data(), bytes.size(), 0};
        brim::bam::BamRecord back;
        (void)back.deserialise(in, refs, error);
    }
    (void)brim::bam::util::update_sam_line(refs, record, error);
    return 0;
}
