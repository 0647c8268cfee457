#pragma once
// DataSetType: the element type of a data set or of a table field, with the element sizes of the
// numeric types and the mapping from a C++ element type to its number. The numbers are shared
// with pyrelay and must not change. Constants only; usable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace brim::data_wrappers::v2 {

enum class DataSetType : int32_t {
    int8 = 0,
    int16 = 1,
    int32 = 2,
    int64 = 3,
    uint8 = 4,
    uint16 = 5,
    uint32 = 6,
    uint64 = 7,
    float32 = 8,
    float64 = 9,
    fixed_string = 10,  // table fields only
    string = 11,
    table = 12,
    none = 13,
};

// Element sizes of the numeric types 0 to 9, indexed by type number.
inline constexpr std::array<size_t, 10> DATA_SET_TYPE_SIZES = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};

template <typename T>
struct DataSetTypeOf;
template <> struct DataSetTypeOf<int8_t> { static constexpr DataSetType value = DataSetType::int8; };
template <> struct DataSetTypeOf<int16_t> { static constexpr DataSetType value = DataSetType::int16; };
template <> struct DataSetTypeOf<int32_t> { static constexpr DataSetType value = DataSetType::int32; };
template <> struct DataSetTypeOf<int64_t> { static constexpr DataSetType value = DataSetType::int64; };
template <> struct DataSetTypeOf<uint8_t> { static constexpr DataSetType value = DataSetType::uint8; };
template <> struct DataSetTypeOf<uint16_t> { static constexpr DataSetType value = DataSetType::uint16; };
template <> struct DataSetTypeOf<uint32_t> { static constexpr DataSetType value = DataSetType::uint32; };
template <> struct DataSetTypeOf<uint64_t> { static constexpr DataSetType value = DataSetType::uint64; };
template <> struct DataSetTypeOf<float> { static constexpr DataSetType value = DataSetType::float32; };
template <> struct DataSetTypeOf<double> { static constexpr DataSetType value = DataSetType::float64; };

// The type number of a numeric element type; only the ten numeric types have one.
template <typename T>
inline constexpr DataSetType data_set_type_v = DataSetTypeOf<std::remove_cv_t<T>>::value;

}  // namespace brim::data_wrappers::v2
