#pragma once
// DataSetData: one data set of a read (raw signal, sequence, moves, probabilities, a table):
// element type, sizes, shape, table fields, attributes and a pointer to the first element. It
// either owns its storage through a polymorphic owner (copies clone it, moves hand it over) or
// views memory that someone else keeps alive. Not synchronised; moved between threads.
//
// pyrelay compiles this file too and exchanges data sets with libseq_relay: the member order and
// widths, and the slot order of OwnerBase (destructor, clone, data_ptr), must not change.

#include "data_wrappers/data_set_type.h"
#include "data_wrappers/data_table.h"
#include "data_wrappers/metadata.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brim::data_wrappers::v2 {

class DataSetData {
public:
    class OwnerBase {
    public:
        virtual ~OwnerBase() = default;
        // A new owner holding a deep copy of the container.
        virtual std::unique_ptr<OwnerBase> clone() const = 0;
        // Address of the container's first element.
        virtual void* data_ptr() = 0;
    };

    template <typename T>
    class OwnerType final : public OwnerBase {
    public:
        explicit OwnerType(T&& moved_in) : value(std::move(moved_in)) {}
        std::unique_ptr<OwnerBase> clone() const override {
            T copy(value);
            return std::make_unique<OwnerType>(std::move(copy));
        }
        void* data_ptr() override {
            if constexpr (requires { value.data.data(); }) {
                return value.data.data();  // a table: its row buffer
            } else {
                return value.data();
            }
        }
        T value;
    };

    void* data = nullptr;
    std::string* str = nullptr;
    DataSetType type = DataSetType::none;
    size_t element_size = 0;
    size_t count = 0;
    size_t rows = 0;
    size_t cols = 0;
    std::vector<Field> fields;
    std::unique_ptr<OwnerBase> owner;
    Metadata attributes;

    DataSetData() = default;
    DataSetData(const DataSetData& other);
    DataSetData& operator=(const DataSetData& other);
    // Hands the storage over without copying it; the source is left as after clear().
    DataSetData(DataSetData&& other) noexcept;
    DataSetData& operator=(DataSetData&& other) noexcept;
    ~DataSetData();

    void clear();

    // Take the container over; the caller's container is left empty. Any earlier storage and
    // the attributes are released first.
    void own(std::string&& text);
    void own(DataTable&& table);
    // rows and cols are 0 for one-dimensional data; a matrix passes rows * cols values.
    template <typename T>
    void own(std::vector<T>&& values, size_t rows_, size_t cols_) {
        auto new_owner = std::make_unique<OwnerType<std::vector<T>>>(std::move(values));
        clear();
        data = new_owner->data_ptr();
        type = data_set_type_v<T>;
        element_size = sizeof(T);
        count = new_owner->value.size();
        rows = rows_;
        cols = cols_;
        owner = std::move(new_owner);
    }

    // The elements as T; std::runtime_error "Invalid array type requested." for another type.
    template <typename T>
    T* get_array() {
        check_array_type(data_set_type_v<T>);
        return static_cast<T*>(data);
    }
    template <typename T>
    const T* get_array() const {
        check_array_type(data_set_type_v<T>);
        return static_cast<const T*>(data);
    }

    // The text of a string data set; std::runtime_error for any other data set.
    std::string& get_string();
    const std::string& get_string() const;

private:
    void check_array_type(DataSetType wanted) const;
    void move_from(DataSetData& other) noexcept;
};

}  // namespace brim::data_wrappers::v2
