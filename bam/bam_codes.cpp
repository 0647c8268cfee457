/*
 * Defines the string forms of the BAM magics and code-to-letter tables.
 */
#include "bam/bam_codes.h"

namespace brim::bam::util {

const std::string BAM_MAGIC_WORD{"BAM\1", 4};
const std::string BAI_MAGIC_WORD{"BAI\1", 4};
const std::string CIGAR_OP_CODES{CIGAR_OP_LETTERS};
const std::string SEQ_CODES{SEQ_LETTERS};

}  // namespace brim::bam::util
