#pragma once
// VecView: non-owning strided view of one table column or array; element i is data[i * stride]
// (stride counted in elements). The viewed memory must outlive the view; no locking.

#include <cstddef>
#include <stdexcept>

namespace brim::data_wrappers::v2 {

template <typename T>
struct VecView {
    T* data;
    size_t size;
    size_t stride;

    VecView(T* data_, size_t size_, size_t stride_) : data(data_), size(size_), stride(stride_) {
        if (stride == 0) {
            throw std::runtime_error("Stride cannot be zero.");
        }
        if (data == nullptr && size > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
    }

    // No bounds test.
    T& operator[](size_t i) const { return data[i * stride]; }
};

}  // namespace brim::data_wrappers::v2
