#pragma once
// Code constants shared by the SAM/BAM toolkit: file magics, CIGAR operation letters and 4-bit
// base letters, indexed by their BAM codes. Read-only after static initialisation; the
// string_view forms are usable during static initialisation too.

#include <string>
#include <string_view>

namespace brim::bam::util {

inline constexpr std::string_view CIGAR_OP_LETTERS{"MIDNSHP=X"};
inline constexpr std::string_view SEQ_LETTERS{"=ACMGRSVTWYHKDBN"};

extern const std::string BAM_MAGIC_WORD;  // "BAM\1"
extern const std::string BAI_MAGIC_WORD;  // "BAI\1"
extern const std::string CIGAR_OP_CODES;  // code 0..8 to its letter
extern const std::string SEQ_CODES;       // code 0..15 to its letter

}  // namespace brim::bam::util
