/*
 * Writes a record in its binary BAM form and defines the coordinate order of records. Serialising
 * first refuses what the layout cannot hold, then measures the record, sizes the buffer once and
 * writes the fields in file order, so measuring and writing must agree to the byte. The order
 * exists as a comparison and as a 64-bit key.
 */
#include "bam/bam_record.h"

#include "bam/aux_fields.h"
#include "bam/byte_cursor.h"

#include <cstring>

namespace brim::bam {
namespace {

constexpr size_t FIXED_FIELDS_SIZE = 36;   // block_size up to tlen
constexpr size_t MAX_READ_NAME = 254;      // l_read_name is one byte and counts the NUL
constexpr size_t MAX_CIGAR_OPS = 65535;    // n_cigar_op is 16 bits

}  // namespace

bool BamRecord::serialise(std::vector<char>& out, std::string& error) const {
    if (read_name.size() > MAX_READ_NAME) {
        error = "Read name longer than 254 characters cannot be stored in a BAM record";
        return false;
    }
    if (cigar.size() > MAX_CIGAR_OPS) {
        error = "More than 65535 CIGAR operations cannot be stored in a BAM record";
        return false;
    }
    for (const AuxData& field : aux) {
        if (field.tag.size() != 2) {
            error = "Optional field tag must have two characters: '" + field.tag + "'";
            return false;
        }
    }

    // A name "r1", one CIGAR operation, 4 bases and no optional fields take 36 + 3 + 4 + 2 + 4 =
    // 49 bytes.
    size_t length = FIXED_FIELDS_SIZE + read_name.size() + 1 + 4 * cigar.size() + seq.size() +
                    qual.size();
    for (const AuxData& field : aux) {
        length += detail::aux_field_bam_size(field);
    }
    out.resize(length);

    io::ByteWriter w(out.data(), out.size());
    // block_size does not count its own four bytes: 45 for a record of 49.
    w.put(static_cast<int32_t>(length - 4));
    w.put(refID);
    w.put(pos);
    w.put(static_cast<uint8_t>(read_name.size() + 1));
    w.put(mapq);
    w.put(bin);
    w.put(static_cast<uint16_t>(cigar.size()));
    w.put(flag);
    w.put(l_seq);
    w.put(next_refID);
    w.put(next_pos);
    w.put(tlen);
    w.put_bytes(read_name.c_str(), read_name.size() + 1);
    for (const uint32_t op : cigar) {
        w.put(op);
    }
    w.put_bytes(seq.data(), seq.size());
    w.put_bytes(qual.data(), qual.size());
    for (const AuxData& field : aux) {
        detail::write_aux_field(w, field);
    }
    // Catches a measured length above what was written, which would leave stray bytes inside the
    // block.
    if (w.position() != out.size()) {
        error = "Write buffer was not fully used when serialising SAM line";
        return false;
    }
    return true;
}

uint64_t BamRecord::sorting_key() const { return util::calculate_sorting_key(refID, pos); }

bool BamRecord::operator<(const BamRecord& other) const {
    if (refID != other.refID) {
        return static_cast<uint32_t>(refID) < static_cast<uint32_t>(other.refID);
    }
    if (pos != other.pos) {
        return pos < other.pos;
    }
    // Equal strands compare false both ways, as a strict ordering for std::sort requires.
    return (flag & 0x10) == 0 && (other.flag & 0x10) != 0;
}

bool BamRecordIndexFileInfo::operator<(const BamRecordIndexFileInfo& other) const {
    return util::calculate_sorting_key(refID, pos) <
           util::calculate_sorting_key(other.refID, other.pos);
}

BamRecordIndexFileInfo extract_index_file_info(const BamRecord& record) {
    // Filled by position: refID and pos, like bin and flag, share a type, so a changed member
    // order would still compile.
    return {record.ref_span, record.refID, record.pos, record.bin, record.flag};
}

namespace util {

// Reference 1, position 5 gives 0x100000005.
uint64_t calculate_sorting_key(int32_t refID, int32_t pos) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(refID)) << 32) |
           static_cast<uint64_t>(static_cast<int64_t>(pos));
}

}  // namespace util
}  // namespace brim::bam
