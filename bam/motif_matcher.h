#pragma once
// Finds every occurrence, overlapping ones included, of a motif written in IUPAC nucleotide
// codes in a called sequence. Built once per motif; const use from several threads is safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brim::bam {

class MotifMatcher {
public:
    /// `offset` is the index of the base of interest inside the motif; a hit reports the
    /// position of that base. A letter outside the IUPAC table throws std::out_of_range.
    MotifMatcher(const std::string& motif, size_t offset);

    /// Position of the base of interest in every occurrence of the motif, ascending.
    [[nodiscard]] std::vector<size_t> get_motif_hits(const std::string& sequence) const;

private:
    using ByteSet = std::array<bool, 256>;

    void find_short_motif(const std::string& sequence, std::vector<size_t>& hits) const;
    void find_long_motif(const std::string& sequence, std::vector<size_t>& hits) const;

    // For motifs of up to 64 letters (every real one): bit k of the entry for byte b is set
    // when b may not stand at motif position k. Matching is then one shift-or step per base.
    std::array<uint64_t, 256> m_rejecting_positions{};
    // Longer motifs: the bytes each position accepts, checked position by position.
    std::vector<ByteSet> m_position_sets;
    size_t m_length;
    size_t m_offset;
};

}  // namespace brim::bam
