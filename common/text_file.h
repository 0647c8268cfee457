#pragma once
// A whole tab-separated text file held in memory, column by column: "#" comment lines at the
// top, one header line, then rows that must each have as many fields as the header.
// Used by one thread at a time; the object owns all its text.

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace common {

class TextFile {
public:
    // Reads the file at `path`, replacing header, columns and index (not the file name).
    // Throws std::runtime_error when the file cannot be opened or a row is incomplete.
    void Open(const std::string& path);

    // Parses a table from `in` into the (empty) header, index and columns. Rows read before
    // an incomplete row stay in the columns.
    void read_input(std::stringstream& in);

    std::vector<std::string> m_header;
    std::vector<std::vector<std::string>> m_columns;
    std::map<std::string, int> m_column_index;
    // Left to the owner; TextFile never reads or writes it.
    std::string m_file_name;
    // Line of the file that holds the first data row; row i stands on line m_first_row_line + i.
    long m_first_row_line = 0;
};

}  // namespace common
