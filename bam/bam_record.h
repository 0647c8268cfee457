#pragma once
// The in-memory BAM alignment record with its optional fields and SAM text, the reference list
// entry, the read cursor over uncompressed BAM bytes and what an index writer needs of a
// record. Plain values: one thread at a time per record; a record owns all its members, a
// cursor owns none of the bytes it walks.

#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brim::bam {

// One entry of an alignment header's reference list; its index is a record's refID.
struct RefSeq {
    std::string name;
    uint64_t length = 0;
};

struct AlignmentFileHeader {
    std::vector<RefSeq> refs;
};

// Value of a "B" optional field: `count` elements of `subtype` as little-endian bytes.
struct AuxNumericalArray {
    char subtype = 0;
    uint32_t count = 0;
    std::vector<char> data;
};

// One optional field. `type` decides what `value` holds: A char, c int8_t, C uint8_t,
// s int16_t, S uint16_t, i int32_t, I uint32_t, f float, Z and H std::string,
// B AuxNumericalArray.
struct AuxData {
    std::string tag;
    char type = 0;
    std::any value;
};

namespace io {

// Read cursor over an uncompressed BAM buffer; `offset` is advanced by each record read.
struct IOBuffer {
    const char* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
};

}  // namespace io

struct BamRecord {
    int32_t refID = -1;
    int32_t pos = -1;
    std::string read_name;
    uint8_t mapq = 0;
    uint16_t bin = 0;
    uint16_t flag = 0;
    int32_t l_seq = 0;
    int32_t next_refID = -1;
    int32_t next_pos = -1;
    int32_t tlen = 0;
    std::vector<uint32_t> cigar;  // length << 4 | operation code
    uint64_t ref_span = 0;
    std::vector<uint8_t> seq;     // two 4-bit base codes per byte, earlier base high
    std::vector<uint8_t> qual;    // Phred values, all 0xFF when absent
    std::vector<AuxData> aux;
    std::string sam_line;

    // Replaces `out` with the binary BAM alignment record. Throws std::runtime_error
    // "Hit end of buffer while writing data" for a field of unknown type and std::bad_any_cast
    // for a value that does not hold its type's value.
    [[nodiscard]] bool serialise(std::vector<char>& out, std::string& error) const;

    // Reads the record at the cursor and its SAM text against `refs`. On success replaces this
    // record and moves the cursor past it; on failure leaves this record unchanged.
    [[nodiscard]] bool deserialise(io::IOBuffer& in, const std::vector<RefSeq>& refs,
                                   std::string& error);

    uint64_t sorting_key() const;

    // Reference (as unsigned, so -1 is last), then position, then forward before reverse.
    bool operator<(const BamRecord& other) const;
};

struct BamRecordIndexFileInfo {
    uint64_t ref_span = 0;
    int32_t refID = -1;
    int32_t pos = -1;
    uint16_t bin = 0;
    uint16_t flag = 0;

    bool operator<(const BamRecordIndexFileInfo& other) const;
};

BamRecordIndexFileInfo extract_index_file_info(const BamRecord& record);

namespace util {

// Orders by reference (-1 after every real one) then position; a negative position sets
// every bit.
uint64_t calculate_sorting_key(int32_t refID, int32_t pos);

}  // namespace util
}  // namespace brim::bam
