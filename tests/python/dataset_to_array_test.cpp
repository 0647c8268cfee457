// The module's conversion of a data set into a NumPy array, for data sets that no read from a
// server carries: the types without a NumPy type, and the checks that keep the copy inside the
// array. Runs the conversion in an embedded interpreter.
#include "python/read_conversions.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::DataSetType;

// The static local starts the interpreter on the first call and keeps it until the process exits;
// later calls do nothing. pybind11 permits one running interpreter at a time, so the tests share
// it, and each calls this before it touches a Python object.
void start_python() {
    static py::scoped_interpreter interpreter;
}

// A data set that borrows `bytes` (the caller keeps them) under the given description.
DataSetData data_set(DataSetType type, size_t element_size, size_t count, size_t rows, size_t cols,
                     std::vector<uint8_t>& bytes) {
    // Only the pointer to the bytes is stored, so the vector must outlive the result and must not
    // be resized meanwhile. The numbers are taken as given, which lets a test describe data that
    // does not fit together.
    DataSetData data;
    data.data = bytes.data();
    data.type = type;
    data.element_size = element_size;
    data.count = count;
    data.rows = rows;
    data.cols = cols;
    return data;
}

// Joins the type and the length of each axis, such as "uint8 3 4" for a matrix of three rows and
// four columns, so that one comparison covers type, number of axes and lengths.
std::string shape_and_type(const py::array& array) {
    std::string text = py::str(array.dtype());
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        text += " " + std::to_string(array.shape(axis));
    }
    return text;
}

TEST(DatasetToArray, TypesWithoutANumpyTypeGiveAnEmptyFloat64Array) {
    start_python();
    // There are 16 bytes and each case declares 16 elements of one byte, so an empty array must
    // result from the type and not from a lack of data.
    std::vector<uint8_t> bytes(16, 7);
    struct Case {
        const char* what;
        DataSetType type;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
            {"fixed-length text", DataSetType::fixed_string, {}},
            {"text", DataSetType::string, {}},
            {"none", DataSetType::none, {}},
            {"table without fields", DataSetType::table, {}},
            {"table of another kind", DataSetType::table, {"Chromosome", "Genome"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DataSetData data = data_set(c.type, 1, 16, 0, 0, bytes);
        for (const auto& name : c.fields) {
            data.fields.push_back({name, DataSetType::fixed_string, 0, 16});
        }
        EXPECT_EQ(shape_and_type(pyrelay::dataset_to_array(data)), "float64 0");
    }
}

TEST(DatasetToArray, NumbersKeepTheirShape) {
    start_python();
    // The same 12 bytes are read in two ways. As a 3 by 4 matrix they run row by row, so the
    // second row starts with 5. As 2-byte values with rows and cols of 0 they give one axis of 6;
    // only the shape is checked there, so the byte order of the machine does not matter.
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    DataSetData matrix = data_set(DataSetType::uint8, 1, 12, 3, 4, bytes);
    const py::array array = pyrelay::dataset_to_array(matrix);
    EXPECT_EQ(shape_and_type(array), "uint8 3 4");
    EXPECT_EQ(py::str(array.attr("tolist")()).cast<std::string>(),
              "[[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]");
    DataSetData line = data_set(DataSetType::int16, 2, 6, 0, 0, bytes);
    EXPECT_EQ(shape_and_type(pyrelay::dataset_to_array(line)), "int16 6");
}

TEST(DatasetToArray, DescriptionsThatDoNotFitTheDataAreRefused) {
    start_python();
    std::vector<uint8_t> bytes(64);
    struct Case {
        const char* what;
        DataSetType type;
        size_t element_size;
        size_t count;
        size_t rows;
        size_t cols;
        std::string error;
    };
    // The first two cases disagree on the element width, the last two on the shape: 2 by 3 needs 6
    // elements, and both 5 and 7 are refused. No case describes more than 16 of the 64 bytes, so
    // the refusal has to come from the description itself.
    const Case cases[] = {
            {"16-bit values declared 4 bytes wide", DataSetType::int16, 4, 4, 0, 0,
             "Python data type size (2) for DataType 1 does not match input data size (4)"},
            {"doubles declared 4 bytes wide", DataSetType::float64, 4, 4, 0, 0,
             "Python data type size (8) for DataType 9 does not match input data size (4)"},
            {"matrix larger than its values", DataSetType::uint8, 1, 5, 2, 3,
             "Data set shape (2, 3) does not match its 5 elements"},
            {"matrix smaller than its values", DataSetType::uint8, 1, 7, 2, 3,
             "Data set shape (2, 3) does not match its 7 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DataSetData data = data_set(c.type, c.element_size, c.count, c.rows, c.cols, bytes);
        // The exact message is compared, so the exception is caught by hand. A missing exception
        // is a non-fatal failure, and the remaining cases still run.
        try {
            (void)pyrelay::dataset_to_array(data);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

}  // namespace
