#pragma once
// MapWrapper: ordered map from a text key to a value of exactly one of twelve types. It carries the
// metadata of reads, data sets and parameter sets. Not synchronised: one writer at a time, objects
// change threads by being moved. The map owns its values; a stored value keeps its address until
// its entry is removed or the map cleared or destroyed (moving the map keeps it too).
//
// Both libseq_relay and pyrelay compile this file and hand objects to each other, so a stored
// value's type is recognised by its place among the twelve, never by the address of a type_info.

#include <concepts>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace brim::data_wrappers::v2 {

// The twelve value types a map may hold.
template <typename T>
concept MetadataValue =
    std::same_as<T, bool> || std::same_as<T, int8_t> || std::same_as<T, uint8_t> ||
    std::same_as<T, int16_t> || std::same_as<T, uint16_t> || std::same_as<T, int32_t> ||
    std::same_as<T, uint32_t> || std::same_as<T, int64_t> || std::same_as<T, uint64_t> ||
    std::same_as<T, float> || std::same_as<T, double> || std::same_as<T, std::string>;

class MapWrapper {
public:
    struct Key {
        std::string name;
        std::type_index type;
    };

    MapWrapper();
    MapWrapper(const MapWrapper& other);
    MapWrapper(MapWrapper&& other);
    MapWrapper& operator=(const MapWrapper& other);
    MapWrapper& operator=(MapWrapper&& other);
    ~MapWrapper();

    void clear();
    [[nodiscard]] bool empty() const;
    [[nodiscard]] size_t size() const;
    void swap(MapWrapper& other) noexcept;

    [[nodiscard]] bool exists(std::string_view key) const;
    // typeid(void) when the key is absent.
    [[nodiscard]] const std::type_info& check_type(std::string_view key) const;
    // Throws std::out_of_range when the key is absent.
    void remove(std::string_view key);
    [[nodiscard]] std::list<Key> get_keys() const;

    bool operator==(const MapWrapper& other) const;

    // Text of a value; std::out_of_range for an absent key.
    [[nodiscard]] std::string get_as_string(std::string_view key) const;
    // "{ (a=1), (b=x) }" on one line; "{}" when empty.
    std::ostream& write_to_stream(std::ostream& out) const;

    // Keys that the schema lacks or whose stored type differs, each with its stored type;
    // removed from this map when `remove` is set.
    std::map<std::string, std::type_index> validate(
        const std::map<std::string, std::type_index>& schema, bool remove);

    void insert(std::string_view key, const std::string& value);
    void merge(const MapWrapper& other);
    // The same, moving the values out of `other`, which is left empty.
    void merge(MapWrapper&& other);

    // Points `out` at the stored value when it is exactly a T. An absent key leaves `out` as it
    // was; a value of another type sets it to null. Writing through `out` changes the map.
    template <MetadataValue T>
    bool extract(std::string_view key, T*& out) const;

    template <MetadataValue T>
    void emplace(std::string_view key, T&& value);

    template <MetadataValue T>
    void insert(std::string_view key, const T& value);

private:
    // Entries in pooled nodes with a sorted index; made on the first store, so that empty and
    // moved-from maps (every data set carries one) allocate nothing.
    class Storage;
    [[nodiscard]] Storage& storage();

    std::unique_ptr<Storage> m_map;
};

}  // namespace brim::data_wrappers::v2
