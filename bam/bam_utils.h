#pragma once
// TEMPORARY stand-in until bam-codec lands (not committed).
#include "data_wrappers/vec_view.h"
#include <cstdint>
#include <string>
namespace brim::bam::util {
[[nodiscard]] bool make_unmapped_sam_line(std::string& out, const std::string& read_name, const std::string& sequence, const std::string& qstring, std::string& error);
[[nodiscard]] bool generate_move_table_string(std::string& out, const data_wrappers::v2::VecView<uint8_t>& moves, int8_t stride, std::string& error);
}
