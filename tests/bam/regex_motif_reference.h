#pragma once
// The obvious way to find motif hits: one std::regex per motif, searched again one base past
// every match. MotifMatcher must give exactly its hits; the motif benchmark races it.

#include <cstddef>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace test_support {

inline std::string iupac_regex_text(char letter) {
    static const std::map<char, std::string> codes = {
        {'A', "A"},      {'C', "C"},      {'G', "G"},      {'T', "[TU]"},   {'R', "[AG]"},
        {'Y', "[CTU]"},  {'S', "[GC]"},   {'W', "[ATU]"},  {'K', "[GTU]"},  {'M', "[AC]"},
        {'B', "[CGTU]"}, {'D', "[AGTU]"}, {'H', "[ACTU]"}, {'V', "[ACG]"},  {'N', "[ACGTU]"},
    };
    return codes.at(letter);
}

class RegexMotifReference {
public:
    RegexMotifReference(const std::string& motif, size_t offset) : m_offset(offset) {
        std::string pattern = "(";
        for (const char letter : motif) {
            pattern += iupac_regex_text(letter);
        }
        pattern += ")";
        m_pattern = std::regex(pattern, std::regex::ECMAScript);
    }

    std::vector<size_t> hits(const std::string& sequence) const {
        std::vector<size_t> result;
        auto from = sequence.cbegin();
        std::smatch match;
        while (from < sequence.cend() && std::regex_search(from, sequence.cend(), match, m_pattern)) {
            const auto position = static_cast<size_t>(match[0].first - sequence.cbegin());
            result.push_back(position + m_offset);
            from = sequence.cbegin() + static_cast<std::ptrdiff_t>(position) + 1;
        }
        return result;
    }

private:
    std::regex m_pattern;
    size_t m_offset;
};

}  // namespace test_support
