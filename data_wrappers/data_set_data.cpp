/*
 * Manages what a data set points to when it is copied, moved, refilled or cleared. A data set with
 * an owner keeps its storage on the heap behind that owner, while one without merely holds
 * pointers to memory kept alive elsewhere. Both assignments and the move constructor go through
 * move_from, which starts with clear, and the own overloads build their owner before clearing.
 */
#include "data_wrappers/data_set_data.h"

#include <utility>

namespace brim::data_wrappers::v2 {

DataSetData::DataSetData(const DataSetData& other)
        : type(other.type),
          element_size(other.element_size),
          count(other.count),
          rows(other.rows),
          cols(other.cols),
          fields(other.fields),
          attributes(other.attributes) {
    if (other.owner) {
        owner = other.owner->clone();
        // The pointer is read from the clone, because other.data still points into the source's
        // storage.
        data = owner->data_ptr();
        // `str` is set only when the owner holds a std::string.
        str = other.str ? &static_cast<OwnerType<std::string>*>(owner.get())->value : nullptr;
    } else {
        // A view copies as a view: both objects then point to the same memory.
        data = other.data;
        str = other.str;
    }
}

DataSetData& DataSetData::operator=(const DataSetData& other) {
    if (this != &other) {
        // The clone is made first, so an exception while copying leaves this object as it was.
        DataSetData copy(other);
        move_from(copy);
    }
    return *this;
}

DataSetData::DataSetData(DataSetData&& other) noexcept { move_from(other); }

DataSetData& DataSetData::operator=(DataSetData&& other) noexcept {
    if (this != &other) {
        move_from(other);
    }
    return *this;
}

DataSetData::~DataSetData() { clear(); }

void DataSetData::move_from(DataSetData& other) noexcept {
    // This would destroy the source too if both were the same object, hence the self-checks in the
    // assignments.
    clear();
    data = std::exchange(other.data, nullptr);
    str = std::exchange(other.str, nullptr);
    type = std::exchange(other.type, DataSetType::none);
    element_size = std::exchange(other.element_size, 0);
    count = std::exchange(other.count, 0);
    rows = std::exchange(other.rows, 0);
    cols = std::exchange(other.cols, 0);
    // After clear these fields are empty, so the swap leaves the source empty.
    fields.swap(other.fields);
    owner = std::move(other.owner);
    attributes.swap(other.attributes);
}

void DataSetData::clear() {
    data = nullptr;
    str = nullptr;
    type = DataSetType::none;
    element_size = 0;
    count = 0;
    rows = 0;
    cols = 0;
    fields.clear();
    owner.reset();
    attributes.clear();
}

void DataSetData::own(std::string&& text) {
    auto new_owner = std::make_unique<OwnerType<std::string>>(std::move(text));
    // Must come before clear(), which would destroy `text` if it were this object's own string.
    text.clear();
    clear();
    str = &new_owner->value;
    data = new_owner->data_ptr();
    type = DataSetType::string;
    // Counts the terminating NUL: "ACGT" gives 5.
    element_size = str->size() + 1;
    count = 1;
    owner = std::move(new_owner);
}

void DataSetData::own(DataTable&& table) {
    // The row buffer moves into the owner without being reallocated.
    auto new_owner = std::make_unique<OwnerType<DataTable>>(std::move(table));
    clear();
    const DataTable& owned = new_owner->value;
    fields = owned.fields;
    data = new_owner->data_ptr();
    type = DataSetType::table;
    element_size = owned.row_size;
    count = owned.num_rows;
    owner = std::move(new_owner);
}

std::string& DataSetData::get_string() {
    if (type != DataSetType::string || str == nullptr) {
        throw std::runtime_error("Data does not view string data.");
    }
    return *str;
}

const std::string& DataSetData::get_string() const {
    return const_cast<DataSetData*>(this)->get_string();
}

void DataSetData::check_array_type(DataSetType wanted) const {
    // The match is exact: int16 data requested as uint16 throws, although the sizes agree.
    if (type != wanted) {
        throw std::runtime_error("Invalid array type requested.");
    }
}

}  // namespace brim::data_wrappers::v2
