/*
 * Formats barcode numbers into names and takes dual names apart again. A dual name is cut at its
 * underscores, the number behind each prefix is parsed, and both numbers go through the same
 * checked formatting as single barcodes. A malformed name gives false, while a malformed pattern
 * throws once it is used.
 */
#include "bam/barcode_naming.h"

#include "common/io_utils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace brim::util::barcode_naming {
namespace {

const std::string DUAL_BARCODE_OUTER_PREFIX = "barcode_external";
const std::string DUAL_BARCODE_INNER_PREFIX = "_internal";

bool is_valid_pattern(const std::string& pattern) {
    if (pattern.empty() || std::count(pattern.begin(), pattern.end(), '%') != 1) {
        return false;
    }
    // Only digits may stand between the "%" and its "i", so the formatter reads just the one int
    // it is given: "BC%02i" passes, "BC%s" and "BC%" do not.
    for (size_t i = pattern.find('%') + 1; i < pattern.size(); ++i) {
        if (pattern[i] == 'i') {
            return true;
        }
        if (std::isdigit(static_cast<unsigned char>(pattern[i])) == 0) {
            return false;
        }
    }
    return false;
}

// The barcode number of a part such as "external01" or "internal12a": ok, index, a_suffix.
std::tuple<bool, int, bool> extract_index(std::string part) {
    // Both "external" and "internal" have eight letters, so one cut serves either: "internal12a"
    // leaves "12a", then 12 with the suffix flag set.
    part.erase(0, std::min<size_t>(8, part.size()));
    bool a_suffix = false;
    if (!part.empty() && part.back() == 'a') {
        part.pop_back();
        a_suffix = true;
    }
    int index = 0;
    const char* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, index);
    // The whole rest must parse as an int; an empty rest, trailing letters or overflow fail here.
    if (ec != std::errc() || ptr != end) {
        return {false, 0, a_suffix};
    }
    return {true, index, a_suffix};
}

}  // namespace

std::string generate_normalised_id(const std::string& pattern, int index, bool a_flag) {
    if (!is_valid_pattern(pattern)) {
        throw std::runtime_error("Invalid normalised pattern: " + pattern);
    }
    std::string result = common::Sprintf(pattern.c_str(), index);
    if (a_flag && index == 12) {
        result += 'a';
    }
    return result;
}

std::string generate_dual_normalised_id(const std::string& outer, const std::string& inner) {
    // For a name shorter than two characters the subtraction wraps to a start past the end, which
    // substr rejects by throwing.
    return DUAL_BARCODE_OUTER_PREFIX + outer.substr(outer.size() - 2) +
           DUAL_BARCODE_INNER_PREFIX + inner.substr(inner.size() - 2);
}

bool extract_dual_barcodes(const std::string& name,
                           const std::string* pattern,
                           std::string& outer,
                           std::string& inner) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t cut = name.find('_', start);
        parts.push_back(name.substr(start, cut == std::string::npos ? cut : cut - start));
        if (cut == std::string::npos) {
            break;
        }
        start = cut + 1;
    }
    auto has_prefix = [](const std::string& part, const char* prefix) {
        return part.size() > 8 && part.compare(0, 8, prefix) == 0;
    };
    if (parts.size() != 3 || parts[0] != "barcode" || !has_prefix(parts[1], "external") ||
        !has_prefix(parts[2], "internal")) {
        return false;
    }
    // Without a pattern the parts are returned as they stand, such as "external01", with their
    // numbers unparsed.
    if (pattern == nullptr) {
        outer = parts[1];
        inner = parts[2];
        return true;
    }
    const auto [outer_ok, outer_index, outer_a] = extract_index(parts[1]);
    const auto [inner_ok, inner_index, inner_a] = extract_index(parts[2]);
    if (!outer_ok || !inner_ok) {
        return false;
    }
    // Held aside until the inner name exists, so a throw from either call leaves both outputs as
    // they were.
    std::string outer_name = generate_normalised_id(*pattern, outer_index, outer_a);
    inner = generate_normalised_id(*pattern, inner_index, inner_a);
    outer = std::move(outer_name);
    return true;
}

}  // namespace brim::util::barcode_naming
