#include "bam/modbase_tags.h"

#include "bam/base_mod_context.h"
#include "bam/tag_text_writer.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace brim::bam::util {
namespace {

constexpr std::string_view CANONICAL_BASES = "ACGT";
constexpr size_t NOT_A_CODE = CANONICAL_BASES.size();

// Tokens separated by any run of blanks, as formatted extraction reads them.
std::vector<std::string> split_alphabet(const std::string& alphabet) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::vector<std::string> tokens;
    size_t start = alphabet.find_first_not_of(blanks);
    while (start != std::string::npos) {
        const size_t end = alphabet.find_first_of(blanks, start);
        tokens.emplace_back(alphabet, start, end == std::string::npos ? std::string::npos : end - start);
        start = alphabet.find_first_not_of(blanks, end);
    }
    return tokens;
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

// The positions of one canonical base that the mask lists, with their MM skip counts. All
// codes of that base list the same positions.
struct ListedPositions {
    bool filled = false;
    size_t count = 0;
    std::unique_ptr<size_t[]> positions;
    std::unique_ptr<size_t[]> skips;
};

void fill_listed_positions(ListedPositions& listed, char base, const std::string& sequence,
                           const std::vector<int>& mask) {
    // Bases and mask bits are unpredictable, so both passes compact without branching: every
    // slot is written and only wanted entries advance the cursor.
    const size_t length = sequence.size();
    size_t occurrences = static_cast<size_t>(std::count(sequence.begin(), sequence.end(), base));
    listed.positions.reset(new size_t[occurrences + 1]);
    occurrences = 0;
    for (size_t j = 0; j < length; ++j) {
        listed.positions[occurrences] = j;
        occurrences += static_cast<size_t>(sequence[j] == base);
    }
    // In place: entry `count` is written only after occurrence `count` has been read.
    listed.skips.reset(new size_t[occurrences + 1]);
    size_t count = 0;
    size_t after_last_listed = 0;
    for (size_t occurrence = 0; occurrence < occurrences; ++occurrence) {
        const size_t position = listed.positions[occurrence];
        const bool is_listed = mask[position] != 0;
        listed.positions[count] = position;
        listed.skips[count] = occurrence - after_last_listed;
        count += static_cast<size_t>(is_listed);
        after_last_listed = is_listed ? occurrence + 1 : after_last_listed;
    }
    listed.count = count;
    listed.filled = true;
}

// Writes the tags into `out` after its first `keep` characters.
bool write_modbase_string(std::string& out, size_t keep, const std::string& sequence,
                          const std::string& alphabet, const std::string& context,
                          const data_wrappers::v2::VecView<uint8_t>& probabilities,
                          uint8_t threshold, std::string& error) {
    const std::vector<std::string> tokens = split_alphabet(alphabet);
    const size_t channels = tokens.size();
    const size_t length = sequence.size();
    if (probabilities.size != channels * length) {
        error = "Mismatch between modbase_probs size and sequence length * num channels in "
                "modbase_alphabet!";
        return false;
    }

    out.resize(keep);
    out += "MM:Z:";
    std::array<bool, 4> has_context{};
    BaseModContext base_context;
    if (!context.empty()) {
        if (!base_context.decode(context)) {
            throw std::runtime_error("Invalid base modification context string.");
        }
        for (size_t slot = 0; slot < has_context.size(); ++slot) {
            has_context[slot] = base_context.motif(CANONICAL_BASES[slot]).size() > 1;
        }
    }

    std::vector<int> mask = base_context.get_sequence_mask(sequence);
    base_context.update_mask(mask, sequence, tokens, probabilities, threshold);

    std::array<ListedPositions, 4> listed_by_slot;
    size_t listed_total = 0;
    size_t groups_text = 0;
    char current_base = 0;
    for (const auto& token : tokens) {
        if (is_canonical_base_token(token)) {
            current_base = token.front();
            continue;
        }
        // update_mask has refused a code before any canonical base, so the slot exists.
        auto& listed = listed_by_slot[CANONICAL_BASES.find(current_base)];
        if (!listed.filled) {
            fill_listed_positions(listed, current_base, sequence, mask);
        }
        listed_total += listed.count;
        groups_text += token.size() + 4;
    }
    // Room for every group, so that the text does not grow while it is written.
    out.reserve(out.size() + groups_text + listed_total * (1 + decimal_digits(length)) +
                listed_total * 4 + 32);
    // All MM groups first, then all ML values in the same order: the listed positions are
    // known per base, so the two tags need no separate buffers.
    TagTextWriter text(out);
    std::vector<size_t> code_slots(channels, NOT_A_CODE);
    size_t current_slot = 0;
    for (size_t channel = 0; channel < channels; ++channel) {
        const std::string& token = tokens[channel];
        if (is_canonical_base_token(token)) {
            current_slot = CANONICAL_BASES.find(token.front());
            continue;
        }
        if (!is_valid_modification_code(token)) {
            text.flush();
            error = "Invalid modified base code: " + token;
            return false;
        }
        code_slots[channel] = current_slot;
        text.put(CANONICAL_BASES[current_slot]);
        text.put('+');
        text.put(token);
        text.put(has_context[current_slot] ? '?' : '.');
        const auto& listed = listed_by_slot[current_slot];
        // Captures by value: the writer's character stores could alias anything held by reference.
        text.put_elements(listed.count, [skips = listed.skips.get()](size_t k) { return skips[k]; });
        text.put(';');
    }
    text.put("\tML:B:C");
    for (size_t channel = 0; channel < channels; ++channel) {
        if (code_slots[channel] == NOT_A_CODE) {
            continue;
        }
        const auto& listed = listed_by_slot[code_slots[channel]];
        const size_t step = channels * probabilities.stride;
        text.put_byte_elements(listed.count, [data = probabilities.data, offset = channel * probabilities.stride,
                                              step, positions = listed.positions.get()](size_t k) {
            return data[offset + positions[k] * step];
        });
    }
    text.put("\tMN:i:");
    text.put_number(length);
    text.flush();
    return true;
}

}  // namespace

bool generate_modbase_string(std::string& out, const std::string& sequence,
                             const std::string& alphabet, const std::string& context,
                             const data_wrappers::v2::VecView<uint8_t>& probabilities,
                             uint8_t threshold, std::string& error) {
    return write_modbase_string(out, 0, sequence, alphabet, context, probabilities, threshold, error);
}

bool generate_modbase_string(std::string& out, const std::string& sequence,
                             const std::string& alphabet,
                             const data_wrappers::v2::VecView<uint8_t>& probabilities,
                             uint8_t threshold, std::string& error) {
    return write_modbase_string(out, 0, sequence, alphabet, std::string(), probabilities, threshold,
                                error);
}

bool append_modbase_string(std::string& out, const std::string& sequence,
                           const std::string& alphabet, const std::string& context,
                           const data_wrappers::v2::VecView<uint8_t>& probabilities,
                           uint8_t threshold, std::string& error) {
    return write_modbase_string(out, out.size(), sequence, alphabet, context, probabilities,
                                threshold, error);
}

}  // namespace brim::bam::util
