#pragma once
// SAM text utilities: the line of an unmapped read and the move-table tag, and the conversion
// between one SAM line and a BamRecord. Stateless free functions (their code tables are built
// once, thread-safely) callable from any thread for distinct records and strings. Failures are
// results with a text in `error`; the parser also lets the standard number conversions' own
// exceptions through.

#include "bam/bam_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brim::bam::util {

// Fills a new `record` from a SAM line against the reference list and keeps the line as its
// SAM text. Throws std::invalid_argument / std::out_of_range for an unreadable i or f value or
// B element, std::runtime_error for a B value with more elements than commas.
[[nodiscard]] bool parse_sam_line_to_bam_record(const std::string& line,
                                                BamRecord& record,
                                                const std::vector<RefSeq>& refs,
                                                std::string& error);

// The sorting key of a line's record, from its first four columns only.
[[nodiscard]] bool parse_sam_line_get_sorting_key(const std::string& line,
                                                  uint64_t& key,
                                                  const std::vector<RefSeq>& refs,
                                                  std::string& error);

// Rebuilds `record.sam_line` from the record's fields. TLEN is always written as 0 and every
// integer optional field as type i. False without a text when a reference index is outside
// `refs`.
[[nodiscard]] bool update_sam_line(const std::vector<RefSeq>& refs,
                                   BamRecord& record,
                                   std::string& error);

}  // namespace brim::bam::util
