/*
 * Checks the strided views over plain buffers: which arguments they refuse and in what order,
 * which cells a view or sub-view reaches, and how contents are copied between views. Most matrix
 * tests start from the numbered 4 x 3 grid, where a cell's value equals its offset in the buffer,
 * so an expected value also tells which address was read.
 */
#include "data_wrappers/mat_view.h"
#include "data_wrappers/vec_view.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using brim::data_wrappers::v2::MatView;
using brim::data_wrappers::v2::VecView;

using test_support::thrown_text;

namespace {

// Encodes a backward stride in the unsigned stride type. back(3) is the size_t that wraps to -3,
// so adding it to an offset of 9 gives 6.
constexpr size_t back(size_t n) { return static_cast<size_t>(-static_cast<std::ptrdiff_t>(n)); }

// 4 x 3 matrix holding 0..11 row after row.
struct Grid {
    // The view borrows this buffer, so cells must not be resized while the view is in use.
    std::vector<uint8_t> cells = std::vector<uint8_t>(12);
    MatView<uint8_t> view;
    Grid() {
        std::iota(cells.begin(), cells.end(), uint8_t{0});
        // Row stride 3 and column stride 1 put element (r, c) at cell 3 * r + c.
        view.view(cells.data(), 4, 3, 3, 1);
    }
};

}  // namespace

TEST(ViewsTest, VecViewChecksStrideBeforeData) {
    // Both the pointer and the stride are bad here; the stride message shows which check comes
    // first.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { VecView<int>(nullptr, 3, 0); }), "Stride cannot be zero.");
    EXPECT_EQ(thrown_text<std::runtime_error>([] { VecView<int>(nullptr, 3, 1); }),
              "Cannot view nullptr with size > 0");
    EXPECT_NO_THROW(VecView<int>(nullptr, 0, 1));

    int values[] = {1, 2, 3, 4, 5, 6};
    // Stride 2 picks values[0], values[2] and values[4], so odd[2] is 5 and writing odd[1] changes
    // values[2].
    VecView<int> odd(values, 3, 2);
    EXPECT_EQ(odd[2], 5);
    odd[1] = 30;
    EXPECT_EQ(values[2], 30);
}

TEST(ViewsTest, MatViewRefusesZeroStridesAndStaysUnchanged) {
    Grid grid;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { grid.view.view(nullptr, 1, 1, 0, 1); }),
              "Strides (0,1) cannot be zero.");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { grid.view.view(nullptr, 1, 1, 2, 0); }),
              "Strides (2,0) cannot be zero.");
    // The refused calls passed other data and a 1 x 1 shape; the old pointer and row count must
    // survive them.
    EXPECT_EQ(grid.view.data, grid.cells.data());
    EXPECT_EQ(grid.view.rows, 4u);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)grid.view.submatrix(0, 0, 1, 1, 0, 1); }),
              "Strides (0,1) cannot be zero.");
}

TEST(ViewsTest, SubmatrixStaysInsideItsParent) {
    Grid grid;
    struct Case {
        size_t row, col, rows, cols, row_step, col_step;
        bool inside;
        int first;  // element (0, 0) of the sub-view
    };
    // A block's last cell is 3 * (row + (rows - 1) * row_step) + col + (cols - 1) * col_step. The
    // first case ends at 11, the last cell; the refused ones end at 14, 12 and 12.
    const Case cases[] = {
        {1, 0, 3, 3, 1, 1, true, 3},
        {2, 0, 3, 3, 1, 1, false, 0},   // one row past the end
        {0, 1, 4, 2, 1, 1, true, 1},
        {3, 2, 1, 2, 1, 1, false, 0},   // past the last column of the last row
        {0, 0, 2, 2, 2, 2, true, 0},    // every other row and column
        {1, 0, 2, 1, 3, 1, false, 0},   // step reaches beyond
        {4, 0, 0, 3, 1, 1, true, -1},   // empty block at the end
        {0, 0, 0, 0, 1, 1, true, -1},
    };
    for (const Case& c : cases) {
        const std::string what = "row " + std::to_string(c.row) + " col " + std::to_string(c.col) +
                                 " rows " + std::to_string(c.rows);
        if (!c.inside) {
            try {
                (void)grid.view.submatrix(c.row, c.col, c.rows, c.cols, c.row_step, c.col_step);
                ADD_FAILURE() << what << ": no exception";
            } catch (const std::out_of_range& e) {
                // rfind with position 0 is a starts-with test, so the range printed after the
                // prefix is left open.
                EXPECT_EQ(std::string(e.what()).rfind(
                              "MatView submatrix cannot access wider memory than parent matrix: full range is ", 0),
                          0u) << what;
            }
            continue;
        }
        auto sub = grid.view.submatrix(c.row, c.col, c.rows, c.cols, c.row_step, c.col_step);
        EXPECT_EQ(sub.rows, c.rows) << what;
        EXPECT_EQ(sub.row_stride, 3 * c.row_step) << what;
        // A negative first marks an empty block, which has no element (0, 0) to read.
        if (c.first >= 0) {
            EXPECT_EQ(sub(0, 0), c.first) << what;
        }
    }
    auto every_other = grid.view.submatrix(0, 0, 2, 2, 2, 2);
    EXPECT_EQ(every_other(1, 1), 8);
}

TEST(ViewsTest, NegativeStridesRunBackwards) {
    Grid grid;
    // Rows in reverse: start at the last row, step back one row at a time.
    MatView<uint8_t> flipped;
    // Cell 9 starts the last row. Element (3, 2) is then 9 - 3 * 3 + 2 = 2.
    flipped.view(grid.cells.data() + 9, 4, 3, back(3), 1);
    EXPECT_EQ(flipped(0, 0), 9);
    EXPECT_EQ(flipped(3, 2), 2);

    auto middle = flipped.submatrix(1, 0, 2, 3, 1, 1);
    EXPECT_EQ(middle(0, 0), 6);
    EXPECT_EQ(middle(1, 2), 5);
    // Four rows from row 1 would need row 4, at 9 - 12 = -3, before the buffer's start.
    EXPECT_THROW((void)flipped.submatrix(1, 0, 4, 3, 1, 1), std::out_of_range);

    // Columns in reverse as well: the whole matrix read from its last element.
    MatView<uint8_t> reversed;
    reversed.view(grid.cells.data() + 11, 4, 3, back(3), back(1));
    EXPECT_EQ(reversed(0, 0), 11);
    EXPECT_EQ(reversed(3, 2), 0);
    EXPECT_EQ(reversed.submatrix(3, 0, 1, 3, 1, 1)(0, 0), 2);
    // Element (r, c) is cell 11 - 3 * r - c, so column 3 of row 3 would be cell -1.
    EXPECT_THROW((void)reversed.submatrix(0, 1, 4, 3, 1, 1), std::out_of_range);
}

// Both shapes hold six elements, so an equal element count is not enough for a copy.
TEST(ViewsTest, CopyFromNeedsEqualShapes) {
    std::vector<uint8_t> a(6), b(6);
    MatView<uint8_t> two_by_three, three_by_two;
    two_by_three.view(a.data(), 2, 3, 3, 1);
    three_by_two.view(b.data(), 3, 2, 2, 1);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { two_by_three.copy_from(three_by_two); }),
              "MatView sizes don't match.");

    // A transposed source takes the element-by-element path.
    std::vector<uint8_t> source{1, 2, 3, 4, 5, 6};
    MatView<uint8_t> transposed;
    // Element (r, c) is source[r + 2 * c]: row 0 reads 1, 3, 5 and row 1 reads 2, 4, 6.
    transposed.view(source.data(), 2, 3, 1, 2);
    two_by_three.copy_from(transposed);
    EXPECT_EQ(a, (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));

    Grid grid;
    MatView<uint8_t> tail;
    std::vector<uint8_t> out(6);
    tail.view(out.data(), 2, 3, 3, 1);
    tail.copy_from(grid.view.submatrix(2, 0, 2, 3, 1, 1));
    EXPECT_EQ(out, (std::vector<uint8_t>{6, 7, 8, 9, 10, 11}));
}
