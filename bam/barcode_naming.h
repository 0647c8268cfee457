#pragma once
// Barcode names: a kit's printf-like naming pattern applied to a barcode number, and the names
// of dual (outer plus inner) barcodes. Stateless free functions, callable from any thread.

#include <string>

namespace brim::util::barcode_naming {

// The pattern (one "%", optional width digits, "i") formatted with `index`; "a" is appended for
// index 12 when `a_flag` is set. Throws std::runtime_error for a malformed pattern.
std::string generate_normalised_id(const std::string& pattern, int index, bool a_flag);

// "barcode_external" + last two characters of `outer` + "_internal" + last two of `inner`.
// Throws std::out_of_range for a name shorter than two characters.
std::string generate_dual_normalised_id(const std::string& outer, const std::string& inner);

// Splits a dual barcode name into its two parts; with a pattern, into the two barcode names the
// pattern forms. False (outputs untouched) when `name` is not a dual barcode name.
[[nodiscard]] bool extract_dual_barcodes(const std::string& name,
                                         const std::string* pattern,
                                         std::string& outer,
                                         std::string& inner);

}  // namespace brim::util::barcode_naming
