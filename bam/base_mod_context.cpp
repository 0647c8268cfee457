/*
 * Keeps a motif, an offset and a matcher for each canonical base and turns them into a mask over a
 * sequence. Slots are filled by set_context or decode; fill_sequence_mask then marks the motif
 * hits, and update_mask adds positions of bases without a motif by probability. The mask must be
 * filled before it is updated, since filling resets it and updating checks its length.
 */
#include "bam/base_mod_context.h"

#include <stdexcept>

namespace brim::bam {
namespace {

constexpr std::string_view CANONICAL_BASES = "ACGT";
constexpr char MODIFIED_BASE_MARK = 'X';

// Gives the index shared by the three member arrays and the text form: C is 1, T is 3. Lower case
// letters throw.
size_t slot_of(char base) {
    const auto slot = CANONICAL_BASES.find(base);
    if (slot == std::string_view::npos) {
        throw std::out_of_range("Base '" + std::string(1, base) + "' is not one of A, C, G, T.");
    }
    return slot;
}

}  // namespace

bool is_canonical_base_token(std::string_view token) {
    return CANONICAL_BASES.find(token) != std::string_view::npos;
}

BaseModContext::BaseModContext() = default;
BaseModContext::~BaseModContext() = default;

const std::string& BaseModContext::motif(char base) const {
    return m_motifs[slot_of(base)];
}

size_t BaseModContext::motif_offset(char base) const {
    return m_offsets[slot_of(base)];
}

void BaseModContext::set_context(std::string motif, size_t offset) {
    if (motif.size() <= 1) {
        return;
    }
    // The letter at the offset picks the slot, so "GATC" with offset 1 goes to A; a later motif
    // for the same base replaces it.
    const char base = motif.at(offset);
    if (CANONICAL_BASES.find(base) == std::string_view::npos) {
        throw std::runtime_error("Invalid motif string '" + motif + "'.");
    }
    const size_t slot = slot_of(base);
    // Built before any member changes, so that a throw here leaves the slot's three entries
    // matching, and before `motif` is moved from.
    auto matcher = std::make_unique<MotifMatcher>(motif, offset);
    m_matchers[slot] = std::move(matcher);
    m_motifs[slot] = std::move(motif);
    m_offsets[slot] = offset;
}

std::vector<int> BaseModContext::get_sequence_mask(const std::string& sequence) const {
    std::vector<int> mask;
    fill_sequence_mask(mask, sequence);
    return mask;
}

void BaseModContext::fill_sequence_mask(std::vector<int>& mask, const std::string& sequence) const {
    mask.assign(sequence.size(), 0);
    for (const auto& matcher : m_matchers) {
        if (!matcher) {
            continue;
        }
        for (const size_t position : matcher->get_motif_hits(sequence)) {
            mask[position] = 1;
        }
    }
}

void BaseModContext::update_mask(std::vector<int>& mask, const std::string& sequence,
                                 const std::vector<std::string>& alphabet_tokens,
                                 const data_wrappers::v2::VecView<uint8_t>& probabilities,
                                 uint8_t threshold) const {
    const size_t channels = alphabet_tokens.size();
    const size_t length = sequence.size();
    // Mismatched sizes would read or write past the data; the callers check, this is a guard.
    if (probabilities.size != channels * length) {
        throw std::runtime_error(
            "Mismatch between modbase_probs size and sequence length * num channels in "
            "modbase_alphabet!");
    }
    if (mask.size() != length) {
        throw std::runtime_error("Sequence mask does not match the sequence length.");
    }
    // Modification channels belong to the canonical channel before them: in A, a, C, m, G, T the
    // "a" is read against A and the "m" against C.
    char current_base = 0;
    for (size_t channel = 0; channel < channels; ++channel) {
        const std::string& token = alphabet_tokens[channel];
        if (is_canonical_base_token(token)) {
            current_base = token.front();
            continue;
        }
        if (current_base == 0) {
            throw std::out_of_range("Modified base code '" + token +
                                    "' comes before any canonical base in the alphabet.");
        }
        // A base with a motif is decided by its motif hits, so its probabilities are not
        // consulted.
        if (!m_motifs[slot_of(current_base)].empty()) {
            continue;
        }
        // Branch-free: bases and probabilities are unpredictable, so branches would mispredict.
        for (size_t j = 0; j < length; ++j) {
            // Marks are only added, so one channel reaching the threshold is enough. With 6
            // channels, position 2 of channel 3 is byte 2 * 6 + 3 = 15.
            mask[j] |= static_cast<int>(sequence[j] == current_base) &
                       static_cast<int>(probabilities[j * channels + channel] >= threshold);
        }
    }
}

std::string BaseModContext::encode() const {
    std::string text;
    for (size_t slot = 0; slot < SLOTS; ++slot) {
        if (slot > 0) {
            text += ':';
        }
        if (m_motifs[slot].empty()) {
            text += '_';
        } else {
            std::string item = m_motifs[slot];
            // "CG" with offset 0 becomes "XG"; the item's place in the text tells which base the
            // mark replaced.
            item[m_offsets[slot]] = MODIFIED_BASE_MARK;
            text += item;
        }
    }
    return text;
}

bool BaseModContext::decode(const std::string& text) {
    std::vector<std::string_view> items;
    std::string_view rest = text;
    for (size_t colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
        items.push_back(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    items.push_back(rest);
    // Checked before any slot changes; three colons give four items, and an empty text gives one
    // empty item.
    if (items.size() != SLOTS) {
        return false;
    }
    for (size_t slot = 0; slot < SLOTS; ++slot) {
        if (items[slot] == "_") {
            clear_slot(slot);
            continue;
        }
        const size_t offset = items[slot].find(MODIFIED_BASE_MARK);
        if (offset == std::string_view::npos) {
            return false;
        }
        std::string motif(items[slot]);
        // The slot supplies the letter: "XG" as the second item becomes "CG" with offset 0.
        motif[offset] = CANONICAL_BASES[slot];
        m_matchers[slot] = std::make_unique<MotifMatcher>(motif, offset);
        m_motifs[slot] = std::move(motif);
        m_offsets[slot] = offset;
    }
    return true;
}

// Resets all three entries together, because fill_sequence_mask goes by the matcher while
// update_mask and encode go by the motif.
void BaseModContext::clear_slot(size_t slot) {
    m_motifs[slot].clear();
    m_offsets[slot] = 0;
    m_matchers[slot].reset();
}

}  // namespace brim::bam
