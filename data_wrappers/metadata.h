#pragma once
// Metadata: the MapWrapper under the name the rest of the system uses, with typed-key access
// (`get<read_data::duration>()`) and a constructor that filters a map against a schema. Same
// threading and ownership rules as MapWrapper; adds no data member, so both share one layout.

#include "data_wrappers/map_wrapper.h"
#include "data_wrappers/metadata_lookup.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeindex>

// Typed keys: each names a metadata key and the one type its value is stored as.
namespace read_data {
struct read_id {
    static constexpr const char* name = "read_id";
    using value_type = std::string;
};
struct strand_id {
    static constexpr const char* name = "strand_id";
    using value_type = std::string;
};
struct duration {
    static constexpr const char* name = "duration";
    using value_type = uint64_t;
};
}  // namespace read_data

namespace basecall_data {
struct sequence_length {
    static constexpr const char* name = "sequence_length";
    using value_type = uint64_t;
};
struct trimmed_events {
    static constexpr const char* name = "trimmed_events";
    using value_type = uint64_t;
};
struct num_events {
    static constexpr const char* name = "num_events";
    using value_type = uint64_t;
};
}  // namespace basecall_data

namespace brim::data_wrappers::v2 {

class Metadata : public MapWrapper {
public:
    Metadata() = default;
    Metadata(const Metadata& other) = default;
    Metadata(Metadata&& other) = default;
    Metadata& operator=(const Metadata& other) = default;
    Metadata& operator=(Metadata&& other) = default;
    ~Metadata() = default;

    // Takes the source's map over, then drops every key the schema lacks or types differently.
    // An empty schema keeps everything.
    Metadata(MapWrapper&& source, const std::map<std::string, std::type_index>& schema);

    std::ostream& write_to_stream(std::ostream& out) const;

    // The value under Key's name; std::out_of_range "Key '<name>' not found." when the key is
    // absent or holds another type.
    template <typename Key>
    typename Key::value_type& get() const {
        typename Key::value_type* value = nullptr;
        if (!extract(Key::name, value) || value == nullptr) {
            throw key_not_found(Key::name);
        }
        return *value;
    }
};

}  // namespace brim::data_wrappers::v2
