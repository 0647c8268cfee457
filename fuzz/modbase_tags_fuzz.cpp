// Modified-base tags from arbitrary server data: sequence, alphabet, context and probabilities;
// the tags never outgrow the size announced before they are written.
// Input: threshold byte, then sequence, alphabet and context separated by NUL bytes; the rest
// fills the probabilities (repeated to the size the alphabet asks for, or left short when the
// first byte is odd, to reach the size check too).
#include "bam/modbase_tags.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string next_field(const uint8_t*& data, const uint8_t* end) {
    const uint8_t* start = data;
    while (data < end && *data != 0) ++data;
    std::string field(reinterpret_cast<const char*>(start), static_cast<size_t>(data - start));
    if (data < end) ++data;
    return field;
}

size_t count_tokens(const std::string& alphabet) {
    size_t tokens = 0;
    bool in_token = false;
    for (const char c : alphabet) {
        const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
        tokens += static_cast<size_t>(!blank && !in_token);
        in_token = !blank;
    }
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* end = data + size;
    const uint8_t threshold = *data++;
    const std::string sequence = next_field(data, end);
    const std::string alphabet = next_field(data, end);
    const std::string context = next_field(data, end);
    std::vector<uint8_t> probabilities(sequence.size() * count_tokens(alphabet));
    if (threshold % 2 == 1 && !probabilities.empty()) probabilities.pop_back();
    for (size_t k = 0; k < probabilities.size() && data < end; ++k) {
        probabilities[k] = data[k % static_cast<size_t>(end - data)];
    }
    const brim::data_wrappers::v2::VecView<uint8_t> view(probabilities.data(), probabilities.size(), 1);
    std::string out;
    std::string error;
    try {
        (void)brim::bam::util::generate_modbase_string(out, sequence, alphabet, context, view, threshold,
                                                       error);
        // Written after being measured, the tags never take more than the size announced.
        brim::bam::util::ModbaseTags tags;
        if (tags.prepare(sequence, alphabet, context, view, threshold, error)) {
            std::string line = "r";
            const size_t most = line.size() + tags.max_text_size();
            if (tags.append_to(line, error) && line.size() > most) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
