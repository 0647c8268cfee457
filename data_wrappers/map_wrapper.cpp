#include "data_wrappers/map_wrapper.h"

#include "data_wrappers/metadata_lookup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brim::data_wrappers::v2 {

namespace {

// The twelve types in one fixed order: a value's type is its index here, the same in every
// module that compiles this file.
using Value = std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
                           double, std::string>;

template <typename T>
std::string integer_text(T value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;  // 24 characters hold every 64-bit value
    return std::string(buffer, end);
}

std::string value_text(const Value& slot) {
    return std::visit(
            [](const auto& value) -> std::string {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return value;
                } else if constexpr (std::is_same_v<T, bool>) {
                    return std::string(1, value ? '1' : '0');
                } else if constexpr (std::is_floating_point_v<T>) {
                    return std::to_string(static_cast<double>(value));
                } else {
                    return integer_text(value);
                }
            },
            slot);
}

const std::type_info& value_type(const Value& slot) {
    return std::visit([](const auto& value) -> const std::type_info& { return typeid(value); }, slot);
}

bool values_equal(const Value& lhs, const Value& rhs) {
    if (lhs.index() != rhs.index()) {
        return false;
    }
    return std::visit(
            [&rhs](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                const T& other = *std::get_if<T>(&rhs);
                if constexpr (std::is_same_v<T, float>) {
                    return std::fabs(value - other) < 1e-6f;
                } else if constexpr (std::is_same_v<T, double>) {
                    return std::fabs(value - other) < 1e-6;
                } else {
                    return value == other;
                }
            },
            lhs);
}

// The first eight bytes of a key as one big-endian number, a shorter key padded with zeros. Keys
// with different prefixes are in the order of their prefixes, so most comparisons in a look-up
// are one comparison of integers.
uint64_t key_prefix(std::string_view key) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min(key.size(), sizeof(bytes)));
    uint64_t prefix = 0;
    for (const unsigned char byte : bytes) {
        prefix = prefix << 8 | byte;
    }
    return prefix;
}

// A key with its prefix, ordered as std::string orders the key.
struct KeyProbe {
    explicit KeyProbe(std::string_view key) : text(key), prefix(key_prefix(key)) {}
    KeyProbe(std::string_view key, uint64_t key_prefix) : text(key), prefix(key_prefix) {}

    bool operator<(const KeyProbe& other) const { return order(other) < 0; }

    // Negative, zero or positive as this key comes before, is, or comes after the other.
    [[nodiscard]] int order(const KeyProbe& other) const {
        if (prefix != other.prefix) {
            return prefix < other.prefix ? -1 : 1;
        }
        // Equal prefixes: a key of at most eight bytes is where the other begins.
        if (text.size() <= 8 || other.text.size() <= 8) {
            return text.size() < other.text.size() ? -1 : (text.size() > other.text.size() ? 1 : 0);
        }
        return text.substr(8).compare(other.text.substr(8));
    }

    std::string_view text;
    uint64_t prefix;
};

}  // namespace

// Nodes are carved from chunks that double the pool each time, and removed nodes are reused, so
// a map of n entries makes O(log n) allocations besides its long keys and texts. The index holds
// the nodes in key order; a look-up is a binary search.
class MapWrapper::Storage {
public:
    // One entry. Nodes never move while they hold an entry, so the key may point into the node.
    struct Node {
        // Keys up to this long live in the node; longer ones on the heap.
        static constexpr size_t SHORT_KEY = 32;

        // The value is made from the arguments after the name.
        template <typename... Args>
        explicit Node(std::string_view name, Args&&... args)
                : value(std::forward<Args>(args)...), prefix(key_prefix(name)) {
            char* chars = short_key;
            if (name.size() > SHORT_KEY) {
                long_key = std::make_unique<char[]>(name.size());
                chars = long_key.get();
            }
            std::memcpy(chars, name.data(), name.size());
            key = std::string_view(chars, name.size());
        }
        // Takes the other node's value and key; the other may then only be destroyed.
        explicit Node(Node&& other) noexcept
                : value(std::move(other.value)), prefix(other.prefix), long_key(std::move(other.long_key)) {
            const char* chars = long_key.get();
            if (chars == nullptr) {
                std::memcpy(short_key, other.key.data(), other.key.size());
                chars = short_key;
            }
            key = std::string_view(chars, other.key.size());
        }
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        [[nodiscard]] KeyProbe probe() const { return KeyProbe(key, prefix); }

        Value value;
        uint64_t prefix;
        std::string_view key;
        std::unique_ptr<char[]> long_key;
        char short_key[SHORT_KEY];
    };

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // A copy with room for exactly the source's entries.
    static std::unique_ptr<Storage> copy_of(const Storage& source) {
        auto copy = std::make_unique<Storage>();
        copy->add_chunk(std::max(source.m_index.size(), MIN_CHUNK));
        copy->m_index.reserve(copy->m_capacity);
        copy->m_prefixes.reserve(copy->m_capacity);
        for (const Node* node : source.m_index) {
            Node* made = new (copy->take_slot()) Node(node->key, node->value);
            copy->m_index.push_back(made);
            copy->m_prefixes.push_back(made->prefix);
        }
        return copy;
    }

    ~Storage() {
        for (Node* node : m_index) {
            node->~Node();
        }
        while (m_chunks != nullptr) {
            Chunk* next = m_chunks->next;
            ::operator delete(m_chunks);
            m_chunks = next;
        }
    }

    [[nodiscard]] const std::vector<Node*>& nodes() const { return m_index; }

    [[nodiscard]] Node* find(std::string_view key) const {
        const KeyProbe probe(key);
        const size_t position = lower_bound(probe);
        return holds(position, probe) ? m_index[position] : nullptr;
    }

    // Stores a T under the key, in place when the key is there.
    template <typename T, typename Arg>
    void store(std::string_view key, Arg&& value) {
        const KeyProbe probe(key);
        const size_t position = lower_bound(probe);
        if (holds(position, probe)) {
            Value& held = m_index[position]->value;
            if (T* same = std::get_if<T>(&held)) {
                *same = std::forward<Arg>(value);
            } else {
                // Made first, so that a failed copy leaves the old value in place.
                T made(std::forward<Arg>(value));
                held.template emplace<T>(std::move(made));
            }
            return;
        }
        void* slot = take_slot();
        Node* node = nullptr;
        try {
            node = new (slot) Node(key, std::in_place_type<T>, std::forward<Arg>(value));
        } catch (...) {
            give_back(slot);
            throw;
        }
        // take_slot made room in the index, so neither can throw.
        m_index.insert(m_index.begin() + static_cast<std::ptrdiff_t>(position), node);
        m_prefixes.insert(m_prefixes.begin() + static_cast<std::ptrdiff_t>(position), node->prefix);
    }

    // Every entry of `source` comes in, moved from a source that is not const, copied otherwise:
    // a key held here takes the source's value in place, the others get nodes here. Two passes in
    // key order instead of a search per key. The room is made before anything changes; a copy
    // that fails leaves the entries merged so far. A moved-from source is to be emptied after.
    template <typename Source>
    void merge_from(Source& source) {
        constexpr bool moving = !std::is_const_v<Source>;
        const std::vector<Node*>& theirs = source.m_index;
        size_t added = 0;
        walk_merge(theirs, [](Node*, Node*) {}, [&added](Node*) { ++added; });
        // The new nodes wait here, in key order, until they are merged into the index.
        constexpr size_t ON_STACK = 64;
        Node* on_stack[ON_STACK] = {};
        std::unique_ptr<Node*[]> on_heap;
        Node** aside = on_stack;
        if (added > ON_STACK) {
            on_heap = std::make_unique<Node*[]>(added);
            aside = on_heap.get();
        }
        reserve(added);
        size_t made = 0;
        try {
            walk_merge(
                    theirs,
                    [](Node* mine, Node* other) {
                        if constexpr (moving) {
                            mine->value = std::move(other->value);
                        } else {
                            mine->value = other->value;
                        }
                    },
                    [&](Node* other) {
                        void* slot = take_slot();
                        try {
                            if constexpr (moving) {
                                aside[made] = new (slot) Node(std::move(*other));
                            } else {
                                aside[made] = new (slot) Node(other->key, other->value);
                            }
                        } catch (...) {
                            give_back(slot);
                            throw;
                        }
                        ++made;
                    });
        } catch (...) {
            place(aside, made);
            throw;
        }
        place(aside, made);
    }

    bool erase(std::string_view key) {
        const KeyProbe probe(key);
        const size_t position = lower_bound(probe);
        if (!holds(position, probe)) {
            return false;
        }
        Node* node = m_index[position];
        m_index.erase(m_index.begin() + static_cast<std::ptrdiff_t>(position));
        m_prefixes.erase(m_prefixes.begin() + static_cast<std::ptrdiff_t>(position));
        node->~Node();
        give_back(node);
        return true;
    }

private:
    struct Chunk {
        Chunk* next;
        size_t capacity;
    };
    // A free slot holds the next free one.
    struct FreeSlot {
        FreeSlot* next;
    };
    static constexpr size_t MIN_CHUNK = 4;
    static_assert(sizeof(Chunk) % alignof(Node) == 0);

    // Walks this map's entries and `theirs` in key order: `same` for a key both hold, `added`
    // for a key only `theirs` holds.
    template <typename Same, typename Added>
    void walk_merge(const std::vector<Node*>& theirs, Same&& same, Added&& added) {
        size_t mine = 0;
        const size_t held = m_index.size();
        for (Node* other : theirs) {
            const KeyProbe wanted = other->probe();
            // The prefixes lie together; a node is read only when its prefix is the key's.
            int order = 1;
            while (mine < held && m_prefixes[mine] <= wanted.prefix) {
                if (m_prefixes[mine] == wanted.prefix) {
                    order = m_index[mine]->probe().order(wanted);
                    if (order >= 0) {
                        break;
                    }
                }
                ++mine;
            }
            if (mine < held && order == 0) {
                same(m_index[mine], other);
                ++mine;
            } else {
                added(other);
            }
        }
    }

    // Merges `count` new nodes, in key order and with keys absent here, into the index, from the
    // back; the index has room for them.
    void place(Node* const* nodes, size_t count) noexcept {
        size_t head = m_index.size();
        size_t write = head + count;
        m_index.resize(write);
        m_prefixes.resize(write);
        while (count > 0) {
            if (head > 0 && nodes[count - 1]->probe() < m_index[head - 1]->probe()) {
                m_index[--write] = m_index[--head];
            } else {
                m_index[--write] = nodes[--count];
            }
        }
        for (size_t position = head; position < m_index.size(); ++position) {
            m_prefixes[position] = m_index[position]->prefix;
        }
    }

    // Room for `count` more nodes and their index entries.
    void reserve(size_t count) {
        const size_t held = m_index.size();
        if (m_capacity - held >= count) {
            return;
        }
        const size_t chunk = std::max({m_capacity, count, MIN_CHUNK});
        m_index.reserve(m_capacity + chunk);
        m_prefixes.reserve(m_index.capacity());
        add_chunk(chunk);
    }

    // Where the key is or would go. The search runs over the prefixes, which lie together; only
    // keys that share the key's prefix are read from their nodes.
    [[nodiscard]] size_t lower_bound(const KeyProbe& key) const {
        const auto [first, last] = std::equal_range(m_prefixes.begin(), m_prefixes.end(), key.prefix);
        const auto begin = m_index.begin() + (first - m_prefixes.begin());
        const auto end = m_index.begin() + (last - m_prefixes.begin());
        const auto it = std::lower_bound(begin, end, key,
                                         [](const Node* node, const KeyProbe& wanted) { return node->probe() < wanted; });
        return static_cast<size_t>(it - m_index.begin());
    }

    [[nodiscard]] bool holds(size_t position, const KeyProbe& key) const {
        return position < m_index.size() && m_prefixes[position] == key.prefix && m_index[position]->key == key.text;
    }

    void add_chunk(size_t capacity) {
        auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + capacity * sizeof(Node)));
        chunk->next = m_chunks;
        chunk->capacity = capacity;
        m_chunks = chunk;
        m_fresh = reinterpret_cast<std::byte*>(chunk + 1);
        m_fresh_left = capacity;
        m_capacity += capacity;
    }

    // Memory for one node, with room for its pointer in the index.
    void* take_slot() {
        if (m_free == nullptr && m_fresh_left == 0) {
            // The index grows with the pool, before the chunk, so neither insert can fail later.
            m_index.reserve(2 * std::max(m_capacity, MIN_CHUNK / 2));
            m_prefixes.reserve(m_index.capacity());
            add_chunk(std::max(m_capacity, MIN_CHUNK));
        }
        if (m_free != nullptr) {
            FreeSlot* slot = m_free;
            m_free = slot->next;
            return slot;
        }
        void* slot = m_fresh;
        m_fresh += sizeof(Node);
        --m_fresh_left;
        return slot;
    }

    void give_back(void* slot) { m_free = new (slot) FreeSlot{m_free}; }

    std::vector<Node*> m_index;
    // The nodes' prefixes, in the index's order.
    std::vector<uint64_t> m_prefixes;
    Chunk* m_chunks = nullptr;
    std::byte* m_fresh = nullptr;
    size_t m_fresh_left = 0;
    size_t m_capacity = 0;
    FreeSlot* m_free = nullptr;
};

MapWrapper::MapWrapper() = default;

MapWrapper::MapWrapper(const MapWrapper& other)
        : m_map(other.m_map && !other.m_map->nodes().empty() ? Storage::copy_of(*other.m_map) : nullptr) {}

MapWrapper::MapWrapper(MapWrapper&& other) : m_map(std::move(other.m_map)) {}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    if (this != &other) {
        MapWrapper copy(other);
        swap(copy);
    }
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) {
    // A self-move must keep the map it would otherwise free.
    if (this != &other) {
        m_map = std::move(other.m_map);
    }
    return *this;
}

MapWrapper::~MapWrapper() = default;

MapWrapper::Storage& MapWrapper::storage() {
    if (!m_map) {
        m_map = std::make_unique<Storage>();
    }
    return *m_map;
}

void MapWrapper::clear() { m_map.reset(); }

bool MapWrapper::empty() const { return !m_map || m_map->nodes().empty(); }

size_t MapWrapper::size() const { return m_map ? m_map->nodes().size() : 0; }

void MapWrapper::swap(MapWrapper& other) noexcept { m_map.swap(other.m_map); }

bool MapWrapper::exists(std::string_view key) const { return m_map && m_map->find(key) != nullptr; }

const std::type_info& MapWrapper::check_type(std::string_view key) const {
    const Storage::Node* node = m_map ? m_map->find(key) : nullptr;
    return node == nullptr ? typeid(void) : value_type(node->value);
}

void MapWrapper::remove(std::string_view key) {
    if (!m_map || !m_map->erase(key)) {
        throw key_not_found(key);
    }
}

std::list<MapWrapper::Key> MapWrapper::get_keys() const {
    std::list<Key> keys;
    if (m_map) {
        for (const Storage::Node* node : m_map->nodes()) {
            keys.push_back(Key{std::string(node->key), std::type_index(value_type(node->value))});
        }
    }
    return keys;
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    if (size() != other.size()) {
        return false;
    }
    if (empty()) {
        return true;
    }
    // Both hold the same number of keys in order: equal maps pair up entry by entry.
    const auto& lhs = m_map->nodes();
    const auto& rhs = other.m_map->nodes();
    for (size_t index = 0; index < lhs.size(); ++index) {
        if (lhs[index]->key != rhs[index]->key || !values_equal(lhs[index]->value, rhs[index]->value)) {
            return false;
        }
    }
    return true;
}

std::string MapWrapper::get_as_string(std::string_view key) const {
    const Storage::Node* node = m_map ? m_map->find(key) : nullptr;
    if (node == nullptr) {
        throw key_not_found(key);
    }
    return value_text(node->value);
}

std::ostream& MapWrapper::write_to_stream(std::ostream& out) const {
    out << "{";
    size_t remaining = size();
    if (m_map) {
        for (const Storage::Node* node : m_map->nodes()) {
            out << " (" << node->key << "=" << value_text(node->value) << ")" << (--remaining ? "," : " ");
        }
    }
    out << "}";
    return out;
}

std::map<std::string, std::type_index> MapWrapper::validate(
    const std::map<std::string, std::type_index>& schema, bool remove) {
    std::map<std::string, std::type_index> failed;
    for (const Key& key : get_keys()) {
        auto it = schema.find(key.name);
        if (it == schema.end() || it->second != key.type) {
            failed.emplace(key.name, key.type);
        }
    }
    if (remove) {
        for (const auto& entry : failed) {
            (void)m_map->erase(entry.first);
        }
    }
    return failed;
}

void MapWrapper::insert(std::string_view key, const std::string& value) {
    storage().store<std::string>(key, value);
}

void MapWrapper::merge(const MapWrapper& other) {
    if (this == &other || other.empty()) {
        return;
    }
    storage().merge_from(static_cast<const Storage&>(*other.m_map));
}

void MapWrapper::merge(MapWrapper&& other) {
    if (&other == this || other.empty()) {
        return;
    }
    if (empty()) {
        // The other map's nodes change hands whole, without a new allocation.
        m_map = std::move(other.m_map);
        return;
    }
    m_map->merge_from(*other.m_map);
    other.clear();
}

template <MetadataValue T>
bool MapWrapper::extract(std::string_view key, T*& out) const {
    Storage::Node* node = m_map ? m_map->find(key) : nullptr;
    if (node == nullptr) {
        return false;
    }
    out = std::get_if<T>(&node->value);
    return out != nullptr;
}

template <MetadataValue T>
void MapWrapper::emplace(std::string_view key, T&& value) {
    storage().store<T>(key, std::move(value));
}

template <MetadataValue T>
void MapWrapper::insert(std::string_view key, const T& value) {
    storage().store<T>(key, value);
}

#define SEQ_RELAY_MAP_WRAPPER_INSTANCES(T)                                \
    template bool MapWrapper::extract<T>(std::string_view, T*&) const; \
    template void MapWrapper::emplace<T>(std::string_view, T&&);      \
    template void MapWrapper::insert<T>(std::string_view, const T&);

SEQ_RELAY_MAP_WRAPPER_INSTANCES(bool)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int8_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint8_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int16_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint16_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int32_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint32_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(int64_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(uint64_t)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(float)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(double)
SEQ_RELAY_MAP_WRAPPER_INSTANCES(std::string)

#undef SEQ_RELAY_MAP_WRAPPER_INSTANCES

}  // namespace brim::data_wrappers::v2
