#include "bam/cigar_sequence_packing.h"

#include "bam/bam_codes.h"
#include "bam/byte_cursor.h"
#include "bam/sam_numbers.h"
#include "bam/seq_qual_text.h"

#include <algorithm>
#include <array>

namespace brim::bam::detail {
namespace {

using CodeMap = std::array<int8_t, 256>;

constexpr uint32_t MAX_CIGAR_LENGTH = (1u << 28) - 1;  // the length field is 28 bits
// BAM stores the operation count of a record in 16 bits.
constexpr std::size_t MAX_CIGAR_OPS = 65535;

// Every character to -1, then each character of `codes` to its index there.
CodeMap fillmap(std::string_view codes) {
    CodeMap map;
    map.fill(-1);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The index goes through uint8_t so that characters from 0x80 up land in the upper half of
        // the map instead of at a negative index.
        map[static_cast<uint8_t>(codes[i])] = static_cast<int8_t>(i);
    }
    return map;
}

}  // namespace

bool pack_cigar_string(std::string_view text, BamRecord& record, uint64_t& ref_span, std::size_t read_length,
                       std::string& error) {
    static const CodeMap CIGAR_OP_CODES_MAP = fillmap(util::CIGAR_OP_LETTERS);
    if (text == "*") {
        ref_span = 1;
        return true;
    }
    // An operation takes at least two characters: room for that many, so that no operation
    // moves the others. The span is summed locally, the record's fields written once at the end.
    std::vector<uint32_t>& cigar = record.cigar;
    cigar.reserve(cigar.size() + text.size() / 2 + 1);
    uint64_t span = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        uint32_t length = 0;
        bool too_long = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            length = length * 10 + static_cast<uint32_t>(text[i] - '0');
            if (length > MAX_CIGAR_LENGTH) {
                too_long = true;
                // Clamping keeps the arithmetic in range while the remaining digits are consumed
                // for the error text: 268435455 * 10 + 9 is 2684354559, which still fits 32 bits.
                length = MAX_CIGAR_LENGTH;
            }
            ++i;
        }
        // No digits at all is an error too, so "M" without a length is refused.
        if (i == start || too_long) {
            error = "Invalid cigar length detected: '" + std::string(text.substr(start, i - start)) + "'";
            return false;
        }
        // Text that ends right after its digits gives a NUL, which goes through the same lookup as
        // a real letter.
        const char letter = i < text.size() ? text[i] : '\0';
        const int8_t code = CIGAR_OP_CODES_MAP[static_cast<uint8_t>(letter)];
        if (code < 0) {
            error = std::string("Invalid cigar op detected: '") + letter + "'";
            return false;
        }
        const auto op_code = static_cast<uint32_t>(code);
        // Length in the upper 28 bits, code in the lower 4: "10M" becomes 10 * 16 + 0 = 160.
        cigar.push_back(length << 4 | op_code);
        span += consumes_reference(op_code) ? length : 0;
        ++i;
    }
    ref_span = span;

    if (cigar.size() > MAX_CIGAR_OPS) {
        // Too many operations for the record: keep them in a CG array and leave kSmN behind.
        AuxNumericalArray array{'I', static_cast<uint32_t>(cigar.size()), std::vector<char>(cigar.size() * 4)};
        // The array was sized at four bytes per operation, exactly what the loop writes, so the
        // writer cannot overrun.
        io::ByteWriter w(array.data.data(), array.data.size());
        for (const uint32_t op : cigar) {
            w.put(op);
        }
        // Both lengths must fit 28 bits to be packed below; checking before the push leaves `aux`
        // unchanged on failure.
        if (read_length > MAX_CIGAR_LENGTH || ref_span > MAX_CIGAR_LENGTH) {
            error = "Invalid cigar length detected: read or reference span too long for a CG placeholder";
            return false;
        }
        record.aux.push_back({"CG", 'B', std::move(array)});
        // Code 4 is S and 3 is N: a read of 100 bases spanning 5000 leaves 1604 and 80003. The
        // real operations were copied out above, so the list can be overwritten.
        cigar.assign({static_cast<uint32_t>(read_length) << 4 | 4, static_cast<uint32_t>(ref_span) << 4 | 3});
    }
    return true;
}

bool unpack_cigar_string(const uint32_t* ops, std::size_t count, std::string& out, std::size_t read_length,
                         bool& placeholder) {
    placeholder = false;
    if (count == 0) {
        out += '*';
        return true;
    }
    // Codes are checked in a pass of their own so that a bad one late in the list leaves `out`
    // untouched.
    for (std::size_t i = 0; i < count; ++i) {
        if ((ops[i] & 15) >= util::CIGAR_OP_LETTERS.size()) {
            return false;
        }
    }
    // Only the first operation is tested: with a read length of 100, 1604 decodes to 100S and sets
    // the flag. The text is still written in that case.
    placeholder = (ops[0] >> 4) >= read_length && (ops[0] & 15) == 4;
    // Three characters per operation is an estimate, as in "10M"; longer numbers just make the
    // string grow.
    out.reserve(out.size() + 3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        append_number(out, ops[i] >> 4);
        out += util::CIGAR_OP_LETTERS[ops[i] & 15];
    }
    return true;
}

bool pack_seq_string(std::string_view seq_text, BamRecord& record, std::string& error) {
    const std::size_t k = seq_text.size();
    record.l_seq = static_cast<int32_t>(k);
    // Two bases share a byte and an odd last one takes a byte of its own, so 5 bases need 3 bytes.
    record.seq.resize((k + 1) / 2);
    if (!pack_base_letters(seq_text.data(), k, record.seq.data())) {
        error = "Invalid sequence code detected";
        return false;
    }
    return true;
}

}  // namespace brim::bam::detail
