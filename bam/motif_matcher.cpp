#include "bam/motif_matcher.h"

#include <stdexcept>
#include <unordered_map>

namespace brim::bam {
namespace {

// Motif letter -> the sequence bases it stands for, in regular-expression notation. RNA
// sequences carry U where DNA has T, so every code that covers T also covers U.
const std::unordered_map<char, std::string> IUPAC_CODES = {
    {'A', "A"},      {'C', "C"},      {'G', "G"},      {'T', "[TU]"},   {'R', "[AG]"},
    {'Y', "[CTU]"},  {'S', "[GC]"},   {'W', "[ATU]"},  {'K', "[GTU]"},  {'M', "[AC]"},
    {'B', "[CGTU]"}, {'D', "[AGTU]"}, {'H', "[ACTU]"}, {'V', "[ACG]"},  {'N', "[ACGTU]"},
};

constexpr size_t SHORT_MOTIF_LIMIT = 64;

}  // namespace

MotifMatcher::MotifMatcher(const std::string& motif, size_t offset)
        : m_length(motif.size()), m_offset(offset) {
    const bool short_motif = m_length <= SHORT_MOTIF_LIMIT;
    if (short_motif) {
        m_rejecting_positions.fill(~uint64_t{0});
    } else {
        m_position_sets.resize(m_length, ByteSet{});
    }
    for (size_t k = 0; k < m_length; ++k) {
        const auto code = IUPAC_CODES.find(motif[k]);
        if (code == IUPAC_CODES.end()) {
            throw std::out_of_range("Motif letter '" + std::string(1, motif[k]) +
                                    "' is not an IUPAC nucleotide code.");
        }
        for (const char letter : code->second) {
            if (letter == '[' || letter == ']') {
                continue;
            }
            const auto base = static_cast<unsigned char>(letter);
            if (short_motif) {
                m_rejecting_positions[base] &= ~(uint64_t{1} << k);
            } else {
                m_position_sets[k][base] = true;
            }
        }
    }
}

std::vector<size_t> MotifMatcher::get_motif_hits(const std::string& sequence) const {
    std::vector<size_t> hits;
    if (m_length == 0 || sequence.size() < m_length) {
        return hits;
    }
    if (m_length <= SHORT_MOTIF_LIMIT) {
        find_short_motif(sequence, hits);
    } else {
        find_long_motif(sequence, hits);
    }
    return hits;
}

void MotifMatcher::find_short_motif(const std::string& sequence, std::vector<size_t>& hits) const {
    // Shift-or: bit k of `mismatched` is clear when the last k + 1 bases match the first k + 1
    // motif letters. Two operations per base keep the loop-carried chain short.
    const size_t last = m_length - 1;
    const auto* bases = reinterpret_cast<const unsigned char*>(sequence.data());
    uint64_t mismatched = ~uint64_t{0};
    for (size_t j = 0; j < sequence.size(); ++j) {
        mismatched = (mismatched << 1) | m_rejecting_positions[bases[j]];
        if (((mismatched >> last) & 1) == 0) {
            hits.push_back(j - last + m_offset);
        }
    }
}

void MotifMatcher::find_long_motif(const std::string& sequence, std::vector<size_t>& hits) const {
    for (size_t start = 0; start + m_length <= sequence.size(); ++start) {
        size_t k = 0;
        while (k < m_length && m_position_sets[k][static_cast<unsigned char>(sequence[start + k])]) {
            ++k;
        }
        if (k == m_length) {
            hits.push_back(start + m_offset);
        }
    }
}

}  // namespace brim::bam
