// BGZF blocks from an untrusted file: each block is read or refused with a text; what is read
// packs and reads back to the same bytes.

#include "bam/bgzf_utils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<char> out;
    std::string error;
    while (brim::bgzf::read_BGZF_block(in, out, error)) {
    }
    if (out.size() <= 4096) {
        std::vector<char> packed;
        if (!brim::bgzf::pack_BGZF_blocks(packed, out, error)) {
            std::abort();
        }
        std::istringstream again(std::string(packed.begin(), packed.end()));
        std::vector<char> back;
        while (brim::bgzf::read_BGZF_block(again, back, error)) {
        }
        if (back != out) {
            std::abort();
        }
    }
    return 0;
}
