/*
 * Lays out table rows field by field and allocates their buffer. add_field places each field at
 * the next aligned offset and grows row_size, then allocate_rows pads the row and creates the
 * zeroed bytes. Moves reset the source's sizes and containers together, so they stay consistent.
 */
#include "data_wrappers/data_table.h"

#include <utility>

namespace brim::data_wrappers::v2 {

namespace {

size_t round_up(size_t value, size_t multiple) {
    // Integer division drops the remainder: 10 rounded to 8 is 17 / 8 * 8 = 16.
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

DataTable::DataTable(DataTable&& other) noexcept
        : data(std::move(other.data)),
          fields(std::move(other.fields)),
          index(std::move(other.index)),
          row_size(std::exchange(other.row_size, 0)),
          num_rows(std::exchange(other.num_rows, 0)) {
    other.data.clear();
    other.fields.clear();
    other.index.clear();
}

DataTable& DataTable::operator=(DataTable&& other) noexcept {
    if (this != &other) {
        data = std::move(other.data);
        fields = std::move(other.fields);
        index = std::move(other.index);
        row_size = std::exchange(other.row_size, 0);
        num_rows = std::exchange(other.num_rows, 0);
        other.data.clear();
        other.fields.clear();
        other.index.clear();
    }
    return *this;
}

void DataTable::add_field(const std::string& name, DataSetType type, size_t size) {
    const auto number = static_cast<int32_t>(type);
    if (number < 0 || number >= static_cast<int32_t>(DataSetType::string)) {
        throw std::runtime_error("Invalid data type for data table field.");
    }
    const bool text = type == DataSetType::fixed_string;
    if (size == 0) {
        if (text) {
            throw std::runtime_error("Must specify a size for string fields.");
        }
        // Text was ruled out above, so the number is at most 9 and within the size array.
        size = DATA_SET_TYPE_SIZES[static_cast<size_t>(number)];
    } else if (!text && size != DATA_SET_TYPE_SIZES[static_cast<size_t>(number)]) {
        throw std::runtime_error("Specified type size does not match actual type size.");
    }

    // After an int32, a 5-byte text starts at 4 and takes 6 bytes; a float64 then goes from 10 up
    // to 16, making the row 24.
    const size_t alignment = text ? 4 : size;
    const size_t offset = round_up(row_size, alignment);
    const size_t length = text ? size + 1 : size;

    fields.push_back(Field{name, type, size, offset});
    try {
        // A repeated name now leads to the newer field; the older one stays in `fields`.
        index[name] = fields.size() - 1;
    } catch (...) {
        fields.pop_back();
        throw;
    }
    row_size = offset + length;
}

void DataTable::allocate_rows(size_t rows) {
    row_size = round_up(row_size, 8);
    num_rows = rows;
    // resize zeroes only added elements, so old rows are dropped first.
    data.clear();
    data.resize(row_size * rows, 0);
}

}  // namespace brim::data_wrappers::v2
