/*
 * Turns one alignment, given as a record or as a SAM line, into BGZF blocks together with its
 * index data and sort key. The SAM route parses into a record and then takes the record route.
 */
#include "bam/bam_packing.h"

#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

namespace brim::bam::util {

bool pack_bam_record_to_BGZF_blocks(std::vector<char>& out,
                                    BamRecordIndexFileInfo& info,
                                    uint64_t& sorting_key,
                                    const BamRecord& record,
                                    std::string& error) {
    info = extract_index_file_info(record);
    sorting_key = calculate_sorting_key(record.refID, record.pos);
    // serialise replaces its target, so the record gets a buffer of its own and `out` keeps the
    // blocks it already holds.
    std::vector<char> bytes;
    if (!record.serialise(bytes, error)) {
        return false;
    }
    return brim::bgzf::pack_BGZF_blocks(out, bytes, error);
}

bool pack_sam_line_to_BGZF_blocks(std::vector<char>& out,
                                  BamRecordIndexFileInfo& info,
                                  uint64_t& sorting_key,
                                  const std::string& line,
                                  const AlignmentFileHeader& header,
                                  std::string& error) {
    // Must be a new record: for a SEQ of "*" the parser leaves seq and qual untouched.
    BamRecord record;
    (void)parse_sam_line_to_bam_record(line, record, header.refs, error);
    if (!error.empty()) {
        return false;
    }
    return pack_bam_record_to_BGZF_blocks(out, info, sorting_key, record, error);
}

}  // namespace brim::bam::util
