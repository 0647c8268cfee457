#pragma once
// The sequence context of modified-base calls: per canonical base (A, C, G, T) an optional
// IUPAC motif in which the modified base stands at a given offset, with its text form
// ("_:XG:_:_") and the mask of sequence positions whose calls are listed in the MM/ML tags.
// Local to one tag-writing call; not shared between threads, not copied.

#include "bam/motif_matcher.h"
#include "data_wrappers/vec_view.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brim::bam {

/// True for an alphabet token that names a canonical channel: one found in "ACGT".
[[nodiscard]] bool is_canonical_base_token(std::string_view token);

class BaseModContext {
public:
    BaseModContext();
    ~BaseModContext();
    BaseModContext(const BaseModContext&) = delete;
    BaseModContext& operator=(const BaseModContext&) = delete;

    /// Motif of the base's slot, empty when it has none. Other bases: std::out_of_range.
    [[nodiscard]] const std::string& motif(char base) const;
    [[nodiscard]] size_t motif_offset(char base) const;

    /// Gives the base standing at `offset` in `motif` that motif. Motifs of one letter change
    /// nothing; an offset past the end throws std::out_of_range, a base other than A, C, G, T
    /// std::runtime_error "Invalid motif string '<motif>'.".
    void set_context(std::string motif, size_t offset);

    /// 1 at every motif hit of any slot, 0 elsewhere; one entry per sequence position.
    [[nodiscard]] std::vector<int> get_sequence_mask(const std::string& sequence) const;
    /// The same mask written into `mask`, whose capacity is reused.
    void fill_sequence_mask(std::vector<int>& mask, const std::string& sequence) const;

    /// Sets the mask at positions of bases without a motif whose probability for one of their
    /// modification channels reaches the threshold. `probabilities` holds one byte per channel
    /// and position, position-major.
    void update_mask(std::vector<int>& mask, const std::string& sequence,
                     const std::vector<std::string>& alphabet_tokens,
                     const data_wrappers::v2::VecView<uint8_t>& probabilities,
                     uint8_t threshold) const;

    /// "_:XG:_:_"-style text of the four slots, in the order A, C, G, T.
    [[nodiscard]] std::string encode() const;
    /// Sets the slots from such a text; false when it has not four items or an item lacks "X".
    [[nodiscard]] bool decode(const std::string& text);

private:
    static constexpr size_t SLOTS = 4;

    void clear_slot(size_t slot);

    std::array<std::string, SLOTS> m_motifs;
    std::array<size_t, SLOTS> m_offsets{};
    std::array<std::unique_ptr<MotifMatcher>, SLOTS> m_matchers;
};

}  // namespace brim::bam
