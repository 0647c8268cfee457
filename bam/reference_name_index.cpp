#include "bam/reference_name_index.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace brim::bam::detail {
namespace {

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The hashes of one list's names with the index of their first reference. Only hashes are kept,
// and the list is known by its address and length only, so every answer is checked against the
// list itself; two names of one hash leave the later to the search.
class ReferenceNameTable {
public:
    [[nodiscard]] bool covers(const std::vector<RefSeq>& refs) const {
        return m_data == refs.data() && m_size == refs.size();
    }

    void rebuild(const std::vector<RefSeq>& refs) {
        m_index.clear();
        m_index.reserve(refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) {
            m_index.emplace(name_hash(refs[i].name), static_cast<int32_t>(i));  // the first stays
        }
        m_data = refs.data();
        m_size = refs.size();
    }

    // The index the table holds for the name's hash, -1 when it holds none.
    [[nodiscard]] int32_t find(std::string_view name) const {
        const auto found = m_index.find(name_hash(name));
        return found == m_index.end() ? -1 : found->second;
    }

private:
    // The hashes are spread already.
    struct Spread {
        std::size_t operator()(std::size_t hash) const { return hash; }
    };

    const RefSeq* m_data = nullptr;
    std::size_t m_size = 0;
    std::unordered_map<std::size_t, int32_t, Spread> m_index;
};

}  // namespace

int32_t search_reference_index(const std::vector<RefSeq>& refs, std::string_view name) {
    if (name.empty()) {
        return -1;
    }
    // Reference names are short: compared in place rather than through a library call.
    const auto same_text = [&name](const char* candidate) {
        for (std::size_t j = 0; j < name.size(); ++j) {
            if (candidate[j] != name[j]) {
                return false;
            }
        }
        return true;
    };
    const char last = name.back();
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const std::string& candidate = refs[i].name;
        if (candidate.size() == name.size() && candidate.back() == last && same_text(candidate.data())) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t reference_index(const std::vector<RefSeq>& refs, std::string_view name) {
    if (name == "*") {
        return -1;  // no reference name may start with '*'
    }
    if (refs.size() <= SEARCHED_REFERENCE_LIST) {
        return search_reference_index(refs, name);
    }
    thread_local ReferenceNameTable table;
    if (!table.covers(refs)) {
        table.rebuild(refs);
    }
    const int32_t index = table.find(name);
    if (index >= 0 && static_cast<std::size_t>(index) < refs.size() && refs[static_cast<std::size_t>(index)].name == name) {
        return index;
    }
    // Not in the table, or the list has changed under it.
    return search_reference_index(refs, name);
}

}  // namespace brim::bam::detail
