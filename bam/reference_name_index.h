#pragma once
// Finds a reference name's index in a header's reference list. A short list is searched; a
// longer one through a table of name hashes that each thread builds for the list it last
// searched, since a SAM file is read against one header and even a search through a few dozen
// chromosome names per line costs a good part of the line. Any thread; the table is the calling
// thread's own and holds no name.

#include "bam/bam_record.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brim::bam::detail {

// Lists up to this long are searched name by name.
inline constexpr std::size_t SEARCHED_REFERENCE_LIST = 8;

/// The index of the first reference named `name`, -1 when none is or the name is "*". The answer
/// is that of a search from the front even when the list has changed since this thread's table
/// was built: a name the table finds is checked against the list, and a name it lacks is searched
/// for. Only a list that changed in place to name a reference twice can be answered with the
/// later of the two.
[[nodiscard]] int32_t reference_index(const std::vector<RefSeq>& refs, std::string_view name);

/// The search from the front, whatever the list's length.
[[nodiscard]] int32_t search_reference_index(const std::vector<RefSeq>& refs, std::string_view name);

}  // namespace brim::bam::detail
