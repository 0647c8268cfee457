// TEMPORARY stand-in until bam-codec lands (not committed).
#include "bam/bam_utils.h"
#include <sstream>
namespace brim::bam::util {
// Both checks come before any writing; two empty strings pass the size check, and each then
// becomes "*" in its column.
bool make_unmapped_sam_line(std::string& out, const std::string& read_name, const std::string& sequence, const std::string& qstring, std::string& error) {
    if (qstring.size() != sequence.size()) { error = "sequence and qscore do not match size!"; return false; }
    if (read_name.empty()) { error = "Empty read_name string provided!"; return false; }
    std::ostringstream s;
    // Flag 4 marks the read as unmapped, so the reference, position, CIGAR and mate columns hold
    // SAM's "*" or 0 placeholders.
    s << read_name << '\t' << 4 << '\t' << "*" << '\t' << 0 << '\t' << 0 << '\t' << "*" << '\t' << "*" << '\t' << 0 << '\t' << "0\t"
      << (sequence.empty() ? "*" : sequence) << '\t' << (qstring.empty() ? "*" : qstring);
    out = s.str();
    return true;
}
bool generate_move_table_string(std::string& out, const data_wrappers::v2::VecView<uint8_t>& moves, int8_t stride, std::string& error) {
    if (moves.size == 0) { error = "Zero length move table provided to generate_move_table_string"; return false; }
    out = "mv:B:c," + std::to_string(stride);
    // Each entry ends with a value below 127, so 127 means more follows: 127 gives ",127,0" and
    // 255 gives ",127,127,1".
    for (size_t i = 0; i < moves.size; ++i) { unsigned v = moves[i]; while (v > 126) { out += ",127"; v -= 127; } out += ","; out += std::to_string(v); }
    return true;
}
}
