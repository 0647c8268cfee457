#pragma once
// Writes the SAM modified-base tags MM, ML and MN of a called read from its per-base
// modification probabilities. May run on several threads at once for distinct outputs; each
// thread keeps its own scratch memory for the positions it lists.

#include "data_wrappers/vec_view.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

/// The same tags worked out first and written after, so that a caller can size its output once
/// (a SAM line takes them in place). The listed positions live in scratch memory of the calling
/// thread, reused from read to read; an object belongs to one thread and reads its inputs until
/// it is destroyed, so they must outlive it.
class ModbaseTags {
public:
    ModbaseTags();
    ~ModbaseTags();
    ModbaseTags(const ModbaseTags&) = delete;
    ModbaseTags& operator=(const ModbaseTags&) = delete;

    /// Finds the positions the tags list. False with `error` on a size mismatch; throws as
    /// generate_modbase_string does for a malformed context, a modification code before any
    /// canonical base or a motif letter outside the IUPAC codes.
    [[nodiscard]] bool prepare(const std::string& sequence, const std::string& alphabet,
                               const std::string& context,
                               const data_wrappers::v2::VecView<uint8_t>& probabilities,
                               uint8_t threshold, std::string& error);

    /// At least the number of characters append_to writes; call after a successful prepare.
    [[nodiscard]] size_t max_text_size() const;

    /// False with the `error` of append_to when append_to would fail, before anything is written.
    [[nodiscard]] bool check_codes(std::string& error) const;

    /// Appends the tags after a successful prepare. False with `error` for an invalid
    /// modification code, with "MM:Z:" and the groups before it appended.
    [[nodiscard]] bool append_to(std::string& out, std::string& error) const;

private:
    struct Scratch;

    Scratch* m_scratch;                // the thread's own, or m_spare while that one is in use
    std::unique_ptr<Scratch> m_spare;
    const std::string* m_sequence = nullptr;
    data_wrappers::v2::VecView<uint8_t> m_probabilities{nullptr, 0, 1};
    std::array<bool, 4> m_has_context{};
};

}  // namespace brim::bam::util
