#include "bam/modbase_tags.h"

#include "bam/base_mod_context.h"
#include "bam/tag_text_writer.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace brim::bam::util {
namespace {

constexpr std::string_view CANONICAL_BASES = "ACGT";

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

}  // namespace

bool generate_modbase_string(std::string& out, const std::string& sequence,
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

    out = "MM:Z:";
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

    // Room for every listed position of every group, so neither text grows while written.
    std::array<size_t, 256> listed_per_base{};
    for (size_t j = 0; j < length; ++j) {
        listed_per_base[static_cast<unsigned char>(sequence[j])] += static_cast<size_t>(mask[j] != 0);
    }
    size_t listed_total = 0;
    size_t groups_text = 0;
    char current_base = 0;
    for (const auto& token : tokens) {
        if (is_canonical_base_token(token)) {
            current_base = token.front();
        } else {
            listed_total += listed_per_base[static_cast<unsigned char>(current_base)];
            groups_text += token.size() + 4;
        }
    }
    out.reserve(out.size() + groups_text + listed_total * (1 + decimal_digits(length)) +
                listed_total * 4 + 32);
    std::string ml_text;
    ml_text.reserve(6 + listed_total * 4);
    ml_text = "ML:B:C";

    TagTextWriter mm(out);
    TagTextWriter ml(ml_text);
    current_base = 0;
    bool current_has_context = false;
    for (size_t channel = 0; channel < channels; ++channel) {
        const std::string& token = tokens[channel];
        if (is_canonical_base_token(token)) {
            current_base = token.front();
            current_has_context = has_context[CANONICAL_BASES.find(current_base)];
            continue;
        }
        if (!is_valid_modification_code(token)) {
            mm.flush();
            error = "Invalid modified base code: " + token;
            return false;
        }
        mm.put(current_base);
        mm.put('+');
        mm.put(token);
        mm.put(current_has_context ? '?' : '.');
        size_t skipped = 0;
        for (size_t j = 0; j < length; ++j) {
            if (sequence[j] != current_base) {
                continue;
            }
            if (mask[j] != 0) {
                mm.put_element(skipped);
                ml.put_element(probabilities[j * channels + channel]);
                skipped = 0;
            } else {
                ++skipped;
            }
        }
        mm.put(';');
    }
    ml.flush();
    mm.put('\t');
    mm.flush();
    out += ml_text;
    TagTextWriter mn(out);
    mn.put("\tMN:i:");
    mn.put_number(length);
    mn.flush();
    return true;
}

bool generate_modbase_string(std::string& out, const std::string& sequence,
                             const std::string& alphabet,
                             const data_wrappers::v2::VecView<uint8_t>& probabilities,
                             uint8_t threshold, std::string& error) {
    return generate_modbase_string(out, sequence, alphabet, std::string(), probabilities, threshold,
                                   error);
}

}  // namespace brim::bam::util
