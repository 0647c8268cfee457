#include "bam/reference_name_index.h"

#include <cstring>
#include <string>

namespace brim::bam::detail {
namespace {

uint64_t load_word(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

uint64_t load_half(const char* at) {
    uint32_t half;
    std::memcpy(&half, at, sizeof half);
    return half;
}

uint64_t mix(uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93u;
    return x ^ x >> 32;
}

// Reference names are short: a word at a time, the last word overlapping the one before, and
// the length mixed in, so that a name costs a multiplication or two rather than a byte loop.
uint64_t name_hash(std::string_view name) {
    const char* text = name.data();
    const std::size_t size = name.size();
    uint64_t hash = 0x9E3779B97F4A7C15u ^ size;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        hash = mix(hash ^ load_word(text + at));
    }
    if (at < size) {
        uint64_t tail;
        if (size >= 8) {
            tail = load_word(text + size - 8);
        } else if (size >= 4) {
            tail = load_half(text) | load_half(text + size - 4) << 32;
        } else {
            tail = uint64_t{static_cast<unsigned char>(text[0])} |
                   uint64_t{static_cast<unsigned char>(text[size / 2])} << 8 |
                   uint64_t{static_cast<unsigned char>(text[size - 1])} << 16;
        }
        hash = mix(hash ^ tail);
    }
    return hash;
}

// One list's names by hash, in open addressing: each slot holds an index into the list and the
// top half of its name's hash, so that a probe compares a name only when the halves agree. The
// list is known by its address and length only, so every answer is a name of the list itself
// compared equal; a name the table lacks is left to the search.
class ReferenceNameTable {
public:
    [[nodiscard]] bool covers(const std::vector<RefSeq>& refs) const {
        return m_data == refs.data() && m_size == refs.size();
    }

    void rebuild(const std::vector<RefSeq>& refs) {
        std::size_t slots = 16;
        while (slots < 2 * refs.size()) {  // at most half full: probes stay short and end
            slots *= 2;
        }
        m_slots.assign(slots, EMPTY);
        m_mask = slots - 1;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const uint64_t hash = name_hash(refs[i].name);
            std::size_t at = hash & m_mask;
            for (; m_slots[at] != EMPTY; at = (at + 1) & m_mask) {
                if (same_name(refs, m_slots[at], hash, refs[i].name)) {
                    break;  // the first of a name stays
                }
            }
            if (m_slots[at] == EMPTY) {
                m_slots[at] = (hash & ~uint64_t{0xFFFFFFFFu}) | i;
            }
        }
        m_data = refs.data();
        m_size = refs.size();
    }

    // The index of a reference named `name` in the covered list, -1 when the table has none.
    [[nodiscard]] int32_t find(const std::vector<RefSeq>& refs, std::string_view name) const {
        const uint64_t hash = name_hash(name);
        for (std::size_t at = hash & m_mask; m_slots[at] != EMPTY; at = (at + 1) & m_mask) {
            if (same_name(refs, m_slots[at], hash, name)) {
                return static_cast<int32_t>(m_slots[at] & 0xFFFFFFFFu);
            }
        }
        return -1;
    }

private:
    static constexpr uint64_t EMPTY = ~uint64_t{0};

    static bool same_name(const std::vector<RefSeq>& refs, uint64_t slot, uint64_t hash, std::string_view name) {
        return (slot ^ hash) >> 32 == 0 && refs[slot & 0xFFFFFFFFu].name == name;
    }

    const RefSeq* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mask = 0;
    std::vector<uint64_t> m_slots;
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
    if (const int32_t index = table.find(refs, name); index >= 0) {
        return index;
    }
    // Not in the table, or the list has changed under it.
    return search_reference_index(refs, name);
}

}  // namespace brim::bam::detail
