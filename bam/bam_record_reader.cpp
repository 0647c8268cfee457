// BamRecord::deserialise: one binary alignment record from untrusted bytes. Every read is
// bounded by the buffer before anything is allocated for it.

#include "bam/aux_fields.h"
#include "bam/bam_codes.h"
#include "bam/bam_record.h"
#include "bam/bam_utils.h"
#include "bam/byte_cursor.h"
#include "bam/cigar_sequence_packing.h"

#include <cstring>

namespace brim::bam {
namespace {

// A record that breaks a limit of the layout; the text says which.
class InvalidRecord : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Decodes into a local record that replaces this one after the SAM text has been built too. Broken
// limits and short input leave the try block as exceptions and become `error`.
bool BamRecord::deserialise(io::IOBuffer& in, const std::vector<RefSeq>& refs,
                            std::string& error) {
    // An offset past the end becomes an empty range instead of wrapping the subtraction below.
    const size_t start = std::min(in.offset, in.size);
    io::ByteReader r(in.data + start, in.size - start);
    BamRecord record;
    try {
        const auto block_size = r.get<int32_t>();
        // Added in 64 bits so that the largest block_size cannot overflow. A negative one gives an
        // end before the fixed fields, which the length check after the optional fields refuses.
        const int64_t block_end = 4 + int64_t{block_size};
        record.refID = r.get<int32_t>();
        record.pos = r.get<int32_t>();
        const auto l_read_name = r.get<uint8_t>();
        record.mapq = r.get<uint8_t>();
        record.bin = r.get<uint16_t>();
        const auto n_cigar_op = r.get<uint16_t>();
        record.flag = r.get<uint16_t>();
        record.l_seq = r.get<int32_t>();
        record.next_refID = r.get<int32_t>();
        record.next_pos = r.get<int32_t>();
        record.tlen = r.get<int32_t>();

        const char* name = r.take(l_read_name);
        // The zero test must come first, or the index would be -1.
        if (l_read_name == 0 || name[l_read_name - 1] != '\0') {
            throw InvalidRecord("Read name without its terminating NUL found in alignment record");
        }
        // Stops at the first NUL, so a name with one in its middle is cut there.
        record.read_name.assign(name, ::strnlen(name, l_read_name));

        // Taken before the resize, so the count is known to fit the buffer.
        const char* ops = r.take(uint64_t{n_cigar_op} * 4);
        record.cigar.resize(n_cigar_op);
        uint64_t ref_span = 0;
        for (size_t i = 0; i < n_cigar_op; ++i) {
            const auto op = io::detail::load_le<uint32_t>(ops + 4 * i);
            const uint32_t code = op & 15;
            // Four bits can hold 0 to 15, but the letters end at code 8. An operation of 0x640 is
            // code 0 with length 100, that is 100M.
            if (code >= util::CIGAR_OP_LETTERS.size()) {
                throw InvalidRecord("Invalid CIGAR operation code found in alignment record");
            }
            if (detail::consumes_reference(code)) {
                ref_span += op >> 4;
            }
            record.cigar[i] = op;
        }
        record.ref_span = ref_span;

        // Has to precede the cast, which would turn a negative length into a huge one.
        if (record.l_seq < 0) {
            throw InvalidRecord("Negative sequence length found in alignment record");
        }
        const auto l_seq = static_cast<uint64_t>(record.l_seq);
        // Five bases take three bytes, the last half used.
        const auto* seq = reinterpret_cast<const uint8_t*>(r.take((l_seq + 1) / 2));
        record.seq.assign(seq, seq + (l_seq + 1) / 2);
        const auto* qual = reinterpret_cast<const uint8_t*>(r.take(l_seq));
        record.qual.assign(qual, qual + l_seq);

        // Optional fields have no count; they run to the end of the block.
        while (static_cast<int64_t>(r.position()) < block_end) {
            AuxData& field = record.aux.emplace_back();
            std::string refused;
            if (!detail::read_aux_field(r, field, refused)) {
                throw InvalidRecord(refused);
            }
        }
        // The reader is bounded by the buffer, not by the block, so this is what refuses a field
        // that runs on into the next record.
        if (static_cast<int64_t>(r.position()) != block_end) {
            throw InvalidRecord("BAM file block length mismatch in file");
        }
    } catch (const io::BufferOverrun& e) {
        in.offset = start + r.position();
        error = std::string("Reached end of uncompressed BAM buffer unexpectedly while "
                            "extracting data: ") +
                e.what();
        return false;
    } catch (const InvalidRecord& e) {
        in.offset = start + r.position();
        error = e.what();
        return false;
    }
    // Moved before the SAM text is made, so a record whose text fails has already been passed.
    in.offset = start + r.position();
    if (!util::update_sam_line(refs, record, error)) {
        error = "SAM line generation failed: " + error;
        return false;
    }
    *this = std::move(record);
    return true;
}

}  // namespace brim::bam
