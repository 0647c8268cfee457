#pragma once
// CIGAR text and SEQ text to and from their packed BAM forms: operations as length << 4 | code,
// bases as two 4-bit codes per byte. Stateless apart from code tables built once, thread-safely;
// any thread, one record at a time.

#include "bam/bam_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brim::bam::detail {

/// M, D, N, = and X (codes 0, 2, 3, 7, 8) advance along the reference.
constexpr bool consumes_reference(uint32_t code) {
    return code == 0 || code == 2 || code == 3 || code == 7 || code == 8;
}

/// Appends the operations of `text` to `record.cigar` and sets `ref_span` ("*": none, span 1).
/// More than 65535 operations go into a "CG" array, leaving the kSmN stand-in of `read_length`
/// bases. False with `error` for a bad length or operation letter.
[[nodiscard]] bool pack_cigar_string(std::string_view text, BamRecord& record, uint64_t& ref_span,
                                     std::size_t read_length, std::string& error);

/// Appends the CIGAR text of packed operations ("*" for none). `placeholder` tells whether they
/// are the kSmN stand-in of a CG array. False, with nothing written, for a code above 8.
[[nodiscard]] bool unpack_cigar_string(const uint32_t* ops, std::size_t count, std::string& out,
                                       std::size_t read_length, bool& placeholder);

/// Packs SEQ text into `record.seq` and sets `record.l_seq`; U is read as T. False with `error`
/// for a character outside the base codes.
[[nodiscard]] bool pack_seq_string(std::string_view seq_text, BamRecord& record, std::string& error);

}  // namespace brim::bam::detail
