#pragma once
// Writes the SAM modified-base tags MM, ML and MN of a called read from its per-base
// modification probabilities. Stateless; may run on several threads for distinct outputs.

#include "data_wrappers/vec_view.h"

#include <cstdint>
#include <string>

namespace brim::bam::util {

/// Replaces `out` with "MM:Z:...<tab>ML:B:C...<tab>MN:i:<length>". `alphabet` names one
/// probability channel per blank-separated token ("A C m h G T"); `probabilities` holds one byte
/// per channel and sequence position, position-major; `context` ("_:XG:_:_" or empty) gives
/// the motifs whose hits are listed whatever their probability, while for other bases the
/// positions reaching `threshold` are listed.
/// Returns false with `error` set on a size mismatch (out untouched) or an invalid modification
/// code (out holds the groups written before it). A malformed context throws std::runtime_error
/// "Invalid base modification context string."; a modification code before any canonical base
/// or a motif letter outside the IUPAC codes throws std::out_of_range.
[[nodiscard]] bool generate_modbase_string(std::string& out, const std::string& sequence,
                                           const std::string& alphabet, const std::string& context,
                                           const data_wrappers::v2::VecView<uint8_t>& probabilities,
                                           uint8_t threshold, std::string& error);

/// The same without a context: only probabilities decide which positions are listed.
[[nodiscard]] bool generate_modbase_string(std::string& out, const std::string& sequence,
                                           const std::string& alphabet,
                                           const data_wrappers::v2::VecView<uint8_t>& probabilities,
                                           uint8_t threshold, std::string& error);

/// The same tags appended to `out`, so that a SAM line can take them without a copy. On a
/// size mismatch `out` is left as it was; after other failures it ends in a partial text.
[[nodiscard]] bool append_modbase_string(std::string& out, const std::string& sequence,
                                         const std::string& alphabet, const std::string& context,
                                         const data_wrappers::v2::VecView<uint8_t>& probabilities,
                                         uint8_t threshold, std::string& error);

}  // namespace brim::bam::util
