#pragma once
// SAM text utilities: the line of an unmapped read and the move-table tag, and the conversion
// between one SAM line and a BamRecord. Stateless free functions (their code tables are built
// once, thread-safely) callable from any thread for distinct records and strings. Failures are
// results with a text in `error`; the parser also lets the standard number conversions' own
// exceptions through.

#include "bam/bam_record.h"
#include "data_wrappers/vec_view.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brim::bam::util {

// The eleven mandatory columns of an unmapped read, tab-separated, without a line end. On
// failure `out` is left as it was.
[[nodiscard]] bool make_unmapped_sam_line(std::string& out,
                                          const std::string& read_name,
                                          const std::string& sequence,
                                          const std::string& qstring,
                                          std::string& error);

// Checks the parts of an unmapped read's line and gives its length, so that a caller can size
// its output before writing the line; fails as make_unmapped_sam_line does.
[[nodiscard]] bool unmapped_sam_line_size(std::size_t& size,
                                          const std::string& read_name,
                                          const std::string& sequence,
                                          const std::string& qstring,
                                          std::string& error);

// The "mv:B:c,<stride>,..." tag text of a move table; entries of 127 or more are split into
// pieces of 127 so that each fits a signed byte. On failure `out` is left as it was.
[[nodiscard]] bool generate_move_table_string(
        std::string& out,
        const brim::data_wrappers::v2::VecView<uint8_t>& moves,
        int8_t stride,
        std::string& error);

// The same text appended to `out`, so that a SAM line can take the tag without a copy.
[[nodiscard]] bool append_move_table_string(
        std::string& out,
        const brim::data_wrappers::v2::VecView<uint8_t>& moves,
        int8_t stride,
        std::string& error);

// The exact length of that text (0 for an empty table, which gives no tag).
[[nodiscard]] std::size_t move_table_string_size(
        const brim::data_wrappers::v2::VecView<uint8_t>& moves,
        int8_t stride);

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
