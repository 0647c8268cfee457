#pragma once
// DataTable: a table of fixed-size rows with named, typed fields, each aligned to its size and
// rows padded to a multiple of 8 bytes, so that a column can be viewed in place and a row read as
// a plain record (also by pyrelay, which shares this layout). A value type; no locking.

#include "data_wrappers/data_set_type.h"
#include "data_wrappers/vec_view.h"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace brim::data_wrappers::v2 {

struct Field {
    std::string name;
    DataSetType type = DataSetType::none;
    size_t size = 0;    // declared size in bytes; a fixed_string field takes one more for its NUL
    size_t offset = 0;  // byte offset within a row
};

class DataTable {
public:
    std::vector<char> data;                 // row_size * num_rows bytes, row after row
    std::vector<Field> fields;              // in the order they were added
    std::map<std::string, size_t> index;    // field name -> position in `fields`
    size_t row_size = 0;
    size_t num_rows = 0;

    DataTable() = default;
    DataTable(const DataTable&) = default;
    DataTable& operator=(const DataTable&) = default;
    // A moved-from table is empty, as if default-constructed.
    DataTable(DataTable&& other) noexcept;
    DataTable& operator=(DataTable&& other) noexcept;
    ~DataTable() = default;

    // Appends a field after the current row; a size of 0 asks for the type's own size. Fields
    // are added before allocate_rows. A failure leaves the table unchanged.
    void add_field(const std::string& name, DataSetType type, size_t size);

    // Pads the row to a multiple of 8 bytes and allocates that many zero-filled rows.
    void allocate_rows(size_t rows);

    // View of one column over every row. A fixed_string field may be viewed byte-wise (a
    // one-byte T), any other field only with a T of its size. Valid until the buffer changes.
    template <typename T>
    VecView<T> view_field(const std::string& name) {
        const Field& field = checked_field<T>(name);
        T* start = data.empty() ? nullptr : reinterpret_cast<T*>(data.data() + field.offset);
        return VecView<T>(start, num_rows, row_size / sizeof(T));
    }

    template <typename T>
    VecView<const T> view_field(const std::string& name) const {
        const Field& field = checked_field<T>(name);
        const T* start =
            data.empty() ? nullptr : reinterpret_cast<const T*>(data.data() + field.offset);
        return VecView<const T>(start, num_rows, row_size / sizeof(T));
    }

private:
    template <typename T>
    const Field& checked_field(const std::string& name) const {
        const Field& field = fields.at(index.at(name));
        const bool text_bytes = field.type == DataSetType::fixed_string && sizeof(T) == 1;
        if (field.size != sizeof(T) && !text_bytes) {
            throw std::runtime_error("VecView type not compatible with field type.");
        }
        return field;
    }
};

}  // namespace brim::data_wrappers::v2
