#pragma once
// Text dump of a BAI index file, field by field, to standard output. For inspecting indexes;
// reads untrusted files. Writes to std::cout without a lock of its own.

#include <string>

namespace brim::bam::util {

// False with `error` set when the file cannot be opened, is not a BAI file, or is cut short;
// what was printed before a failure stays printed.
[[nodiscard]] bool print_index_from_file(const std::string& path, std::string& error);

}  // namespace brim::bam::util
