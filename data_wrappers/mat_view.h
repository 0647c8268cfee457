#pragma once
// MatView: non-owning strided matrix view; element (r, c) is data[r * row_stride + c * col_stride].
// Strides are counted in elements and may hold negative values in two's complement, which makes
// the view run backwards along that axis. The viewed memory must outlive the view; no locking.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace brim::data_wrappers::v2 {

template <typename T>
class MatView {
public:
    T* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    size_t row_stride = 0;
    size_t col_stride = 0;

    // Points the view at the given memory; a zero stride throws and leaves the view unchanged.
    void view(T* data_, size_t rows_, size_t cols_, size_t row_stride_, size_t col_stride_) {
        check_strides(row_stride_, col_stride_);
        data = data_;
        rows = rows_;
        cols = cols_;
        row_stride = row_stride_;
        col_stride = col_stride_;
    }

    // No bounds test.
    T& operator()(size_t r, size_t c) const { return data[offset(r * row_stride + c * col_stride)]; }

    // Every row_step-th row and col_step-th column of the rows x cols block starting at
    // (row, col); std::out_of_range when that block reaches outside this view's memory.
    MatView submatrix(size_t row, size_t col, size_t rows_, size_t cols_, size_t row_step,
                      size_t col_step) const {
        const size_t new_row_stride = row_stride * row_step;
        const size_t new_col_stride = col_stride * col_step;
        check_strides(new_row_stride, new_col_stride);

        // Addresses as unsigned numbers, so that no out-of-range pointer is ever formed.
        const uintptr_t start = address(row * row_stride + col * col_stride);
        // A block without elements reaches no memory, wherever it starts.
        if (rows_ != 0 && cols_ != 0) {
            const Range parent = range(address(0), rows, cols, row_stride, col_stride);
            const Range sub = range(start, rows_, cols_, new_row_stride, new_col_stride);
            if (rows == 0 || cols == 0 || sub.high > parent.high || sub.low < parent.low) {
                std::ostringstream text;
                text << "MatView submatrix cannot access wider memory than parent matrix: full range is "
                     << reinterpret_cast<const void*>(parent.low) << ".."
                     << reinterpret_cast<const void*>(parent.high) << ", sub-range is "
                     << reinterpret_cast<const void*>(sub.low) << ".."
                     << reinterpret_cast<const void*>(sub.high) << ".";
                throw std::out_of_range(text.str());
            }
        }
        MatView result;
        result.data = reinterpret_cast<T*>(start);
        result.rows = rows_;
        result.cols = cols_;
        result.row_stride = new_row_stride;
        result.col_stride = new_col_stride;
        return result;
    }

    // Copies every element of `source` into this view; the shapes must match.
    void copy_from(const MatView<const T>& source) const { copy_elements(source); }
    void copy_from(const MatView<std::remove_const_t<T>>& source) const { copy_elements(source); }

private:
    struct Range {
        uintptr_t low;
        uintptr_t high;
    };

    static std::ptrdiff_t offset(size_t elements) { return static_cast<std::ptrdiff_t>(elements); }

    uintptr_t address(size_t elements) const {
        return reinterpret_cast<uintptr_t>(data) + elements * sizeof(T);
    }

    static Range range(uintptr_t start, size_t rows_, size_t cols_, size_t row_stride_,
                       size_t col_stride_) {
        const uintptr_t last_row = start + (rows_ - 1) * row_stride_ * sizeof(T);
        Range result{std::min(start, last_row), std::max(start, last_row)};
        const uintptr_t across = (cols_ - 1) * col_stride_ * sizeof(T);
        if (static_cast<std::ptrdiff_t>(col_stride_) > 0) {
            result.high += across;
        } else {
            result.low += across;
        }
        return result;
    }

    static void check_strides(size_t row_stride_, size_t col_stride_) {
        if (row_stride_ == 0 || col_stride_ == 0) {
            throw std::runtime_error("Strides (" + std::to_string(row_stride_) + "," +
                                     std::to_string(col_stride_) + ") cannot be zero.");
        }
    }

    template <typename Source>
    void copy_elements(const Source& source) const {
        if (source.rows != rows || source.cols != cols) {
            throw std::runtime_error("MatView sizes don't match.");
        }
        if (cols == 0) {
            return;
        }
        for (size_t r = 0; r < rows; ++r) {
            if (col_stride == 1 && source.col_stride == 1) {
                std::copy_n(&source(r, 0), cols, &(*this)(r, 0));
            } else {
                for (size_t c = 0; c < cols; ++c) {
                    (*this)(r, c) = source(r, c);
                }
            }
        }
    }
};

}  // namespace brim::data_wrappers::v2
