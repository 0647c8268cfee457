#include "bam/modbase_tags.h"

#include "bam/base_mod_context.h"
#include "bam/tag_text_writer.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace brim::bam::util {
namespace {

constexpr std::string_view CANONICAL_BASES = "ACGT";
constexpr size_t NOT_A_CODE = CANONICAL_BASES.size();
// Scratch beyond this is given back after the call, so that one very long read does not leave
// its memory with the thread.
constexpr size_t SCRATCH_BYTES_KEPT = 2u << 20;

// Tokens separated by any run of blanks, as formatted extraction reads them. The vector's
// strings are reused.
void split_alphabet(const std::string& alphabet, std::vector<std::string>& tokens) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    size_t count = 0;
    size_t start = alphabet.find_first_not_of(blanks);
    while (start != std::string::npos) {
        const size_t end = alphabet.find_first_of(blanks, start);
        const size_t length = end == std::string::npos ? std::string::npos : end - start;
        if (count == tokens.size()) {
            tokens.emplace_back();
        }
        tokens[count++].assign(alphabet, start, length);
        start = alphabet.find_first_not_of(blanks, end);
    }
    tokens.resize(count);
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One letter or digit, or a numeric (ChEBI) code of several digits.
bool is_valid_modification_code(const std::string& token) {
    if (token.size() == 1) {
        return is_ascii_letter(token[0]) || is_ascii_digit(token[0]);
    }
    for (const char c : token) {
        if (!is_ascii_digit(c)) {
            return false;
        }
    }
    return !token.empty();
}

size_t decimal_digits(size_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Grows a buffer to at least `size` elements and never shrinks it, so that reuse costs no
// clearing.
template <typename T>
T* at_least(std::vector<T>& buffer, size_t size) {
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer.data();
}

// The positions of one canonical base that the mask lists, with their MM skip counts and the
// characters those take. All codes of that base list the same positions.
struct ListedPositions {
    bool filled = false;
    size_t count = 0;
    size_t skip_text = 0;  // characters of the ",<skip>" items
    std::vector<size_t> positions;
    std::vector<size_t> skips;

    void fill(char base, const std::string& sequence, const std::vector<int>& mask);
};

void ListedPositions::fill(char base, const std::string& sequence, const std::vector<int>& mask) {
    // Bases and mask bits are unpredictable, so both passes compact without branching: every
    // slot is written and only wanted entries advance the cursor.
    const size_t length = sequence.size();
    size_t occurrences = static_cast<size_t>(std::count(sequence.begin(), sequence.end(), base));
    size_t* position_of = at_least(positions, occurrences + 1);
    occurrences = 0;
    for (size_t j = 0; j < length; ++j) {
        position_of[occurrences] = j;
        occurrences += static_cast<size_t>(sequence[j] == base);
    }
    // In place: entry `listed` is written only after occurrence `listed` has been read.
    size_t* skip_of = at_least(skips, occurrences + 1);
    size_t listed = 0;
    size_t after_last_listed = 0;
    for (size_t occurrence = 0; occurrence < occurrences; ++occurrence) {
        const size_t position = position_of[occurrence];
        const bool is_listed = mask[position] != 0;
        position_of[listed] = position;
        skip_of[listed] = occurrence - after_last_listed;
        listed += static_cast<size_t>(is_listed);
        after_last_listed = is_listed ? occurrence + 1 : after_last_listed;
    }
    size_t text = listed;  // the commas
    for (size_t k = 0; k < listed; ++k) {
        text += decimal_digits(skip_of[k]);
    }
    count = listed;
    skip_text = text;
    filled = true;
}

}  // namespace

struct ModbaseTags::Scratch {
    bool in_use = false;
    std::vector<std::string> tokens;
    std::vector<int> mask;
    std::array<ListedPositions, 4> listed_by_slot;
    std::vector<size_t> code_slots;  // per channel, NOT_A_CODE for canonical ones

    void give_back_if_large() {
        size_t bytes = mask.capacity() * sizeof(int);
        for (const auto& listed : listed_by_slot) {
            bytes += (listed.positions.capacity() + listed.skips.capacity()) * sizeof(size_t);
        }
        if (bytes > SCRATCH_BYTES_KEPT) {
            *this = Scratch();
        }
    }
};

ModbaseTags::ModbaseTags() {
    thread_local Scratch thread_scratch;
    if (thread_scratch.in_use) {
        m_spare = std::make_unique<Scratch>();
        m_scratch = m_spare.get();
    } else {
        m_scratch = &thread_scratch;
    }
    m_scratch->in_use = true;
}

ModbaseTags::~ModbaseTags() {
    m_scratch->in_use = false;
    m_scratch->give_back_if_large();
}

bool ModbaseTags::prepare(const std::string& sequence, const std::string& alphabet,
                          const std::string& context,
                          const data_wrappers::v2::VecView<uint8_t>& probabilities,
                          uint8_t threshold, std::string& error) {
    Scratch& scratch = *m_scratch;
    std::vector<std::string>& tokens = scratch.tokens;
    split_alphabet(alphabet, tokens);
    const size_t channels = tokens.size();
    const size_t length = sequence.size();
    if (probabilities.size != channels * length) {
        error = "Mismatch between modbase_probs size and sequence length * num channels in "
                "modbase_alphabet!";
        return false;
    }

    m_has_context = {};
    BaseModContext base_context;
    if (!context.empty()) {
        if (!base_context.decode(context)) {
            throw std::runtime_error("Invalid base modification context string.");
        }
        for (size_t slot = 0; slot < m_has_context.size(); ++slot) {
            m_has_context[slot] = base_context.motif(CANONICAL_BASES[slot]).size() > 1;
        }
    }

    base_context.fill_sequence_mask(scratch.mask, sequence);
    base_context.update_mask(scratch.mask, sequence, tokens, probabilities, threshold);

    for (auto& listed : scratch.listed_by_slot) {
        listed.filled = false;
    }
    scratch.code_slots.assign(channels, NOT_A_CODE);
    size_t current_slot = NOT_A_CODE;
    for (size_t channel = 0; channel < channels; ++channel) {
        const std::string& token = tokens[channel];
        if (is_canonical_base_token(token)) {
            current_slot = CANONICAL_BASES.find(token.front());
            continue;
        }
        // update_mask has refused a code before any canonical base, so the slot exists.
        auto& listed = scratch.listed_by_slot[current_slot];
        if (!listed.filled) {
            listed.fill(CANONICAL_BASES[current_slot], sequence, scratch.mask);
        }
        scratch.code_slots[channel] = current_slot;
    }
    m_sequence = &sequence;
    m_probabilities = probabilities;
    return true;
}

size_t ModbaseTags::max_text_size() const {
    const Scratch& scratch = *m_scratch;
    // "MM:Z:", "\tML:B:C", "\tMN:i:" and the length.
    size_t size = 5 + 7 + 6 + decimal_digits(m_sequence->size());
    for (size_t channel = 0; channel < scratch.tokens.size(); ++channel) {
        const size_t slot = scratch.code_slots[channel];
        if (slot == NOT_A_CODE) {
            continue;
        }
        const auto& listed = scratch.listed_by_slot[slot];
        // "<base>+<code><marker>", the skips and ";", then at most ",255" per probability.
        size += scratch.tokens[channel].size() + 4 + listed.skip_text + 4 * listed.count;
    }
    return size;
}

bool ModbaseTags::check_codes(std::string& error) const {
    const Scratch& scratch = *m_scratch;
    for (size_t channel = 0; channel < scratch.tokens.size(); ++channel) {
        if (scratch.code_slots[channel] != NOT_A_CODE && !is_valid_modification_code(scratch.tokens[channel])) {
            error = "Invalid modified base code: " + scratch.tokens[channel];
            return false;
        }
    }
    return true;
}

bool ModbaseTags::append_to(std::string& out, std::string& error) const {
    const Scratch& scratch = *m_scratch;
    const std::vector<std::string>& tokens = scratch.tokens;
    const size_t channels = tokens.size();
    out.reserve(out.size() + max_text_size());
    // All MM groups first, then all ML values in the same order: the listed positions are
    // known per base, so the two tags need no separate buffers.
    TagTextWriter text(out);
    text.put("MM:Z:");
    for (size_t channel = 0; channel < channels; ++channel) {
        const size_t slot = scratch.code_slots[channel];
        if (slot == NOT_A_CODE) {
            continue;
        }
        const std::string& token = tokens[channel];
        if (!is_valid_modification_code(token)) {
            text.flush();
            error = "Invalid modified base code: " + token;
            return false;
        }
        text.put(CANONICAL_BASES[slot]);
        text.put('+');
        text.put(token);
        text.put(m_has_context[slot] ? '?' : '.');
        const auto& listed = scratch.listed_by_slot[slot];
        // Captures by value: the writer's character stores could alias anything held by reference.
        text.put_elements(listed.count, [skips = listed.skips.data()](size_t k) { return skips[k]; });
        text.put(';');
    }
    text.put("\tML:B:C");
    const size_t step = channels * m_probabilities.stride;
    for (size_t channel = 0; channel < channels; ++channel) {
        const size_t slot = scratch.code_slots[channel];
        if (slot == NOT_A_CODE) {
            continue;
        }
        const auto& listed = scratch.listed_by_slot[slot];
        text.put_byte_elements(listed.count, [data = m_probabilities.data, offset = channel * m_probabilities.stride,
                                              step, positions = listed.positions.data()](size_t k) {
            return data[offset + positions[k] * step];
        });
    }
    text.put("\tMN:i:");
    text.put_number(m_sequence->size());
    text.flush();
    return true;
}

bool generate_modbase_string(std::string& out, const std::string& sequence,
                             const std::string& alphabet, const std::string& context,
                             const data_wrappers::v2::VecView<uint8_t>& probabilities,
                             uint8_t threshold, std::string& error) {
    ModbaseTags tags;
    if (!tags.prepare(sequence, alphabet, context, probabilities, threshold, error)) {
        return false;
    }
    out.clear();
    return tags.append_to(out, error);
}

bool generate_modbase_string(std::string& out, const std::string& sequence,
                             const std::string& alphabet,
                             const data_wrappers::v2::VecView<uint8_t>& probabilities,
                             uint8_t threshold, std::string& error) {
    return generate_modbase_string(out, sequence, alphabet, std::string(), probabilities, threshold,
                                   error);
}

}  // namespace brim::bam::util
