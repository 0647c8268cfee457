#pragma once
// Packing of single BAM records, or SAM lines, into BGZF blocks of their own, with what an
// index writer and a coordinate sort need of each record. Stateless free functions callable
// from any thread for distinct outputs; the caller owns every buffer.

#include "bam/bam_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brim::bam::util {

// Appends the record's BGZF blocks to `out`; `info` and `sorting_key` are set even on failure.
// Serialisation exceptions pass through.
[[nodiscard]] bool pack_bam_record_to_BGZF_blocks(std::vector<char>& out,
                                                  BamRecordIndexFileInfo& info,
                                                  uint64_t& sorting_key,
                                                  const BamRecord& record,
                                                  std::string& error);

// Parses `line` against the header's references and packs the record. Expects an empty
// `error`: a text already in it counts as a failed parse. Parser exceptions pass through.
[[nodiscard]] bool pack_sam_line_to_BGZF_blocks(std::vector<char>& out,
                                                BamRecordIndexFileInfo& info,
                                                uint64_t& sorting_key,
                                                const std::string& line,
                                                const AlignmentFileHeader& header,
                                                std::string& error);

}  // namespace brim::bam::util
