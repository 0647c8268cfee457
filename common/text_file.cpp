/*
 * Loads a tab-separated text file into memory as columns of strings. Open drops the earlier
 * contents and reads the whole file, then read_input skips the leading '#' lines, takes the next
 * line as the header and spreads each later line over the columns.
 */
#include "common/text_file.h"

#include "common/io_utils.h"

#include <fstream>
#include <stdexcept>

namespace common {

namespace {

// Empty fields are kept: "a", two tabs and "b" give three fields, and an empty line gives one
// empty field.
std::vector<std::string> split_at_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.emplace_back(line, start);
            return fields;
        }
        fields.emplace_back(line, start, tab - start);
        start = tab + 1;
    }
}

}  // namespace

void TextFile::Open(const std::string& path) {
    m_header.clear();
    m_columns.clear();
    m_column_index.clear();
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error("Error: Failed to open file \"" + path + "\"");
    }
    std::stringstream content;
    content << file.rdbuf();
    file.close();
    read_input(content);
}

void TextFile::read_input(std::stringstream& in) {
    std::string raw;
    std::string header_line;
    // Physical line number, so that an error names the line as an editor shows it.
    long line_number = 0;
    while (std::getline(in, raw)) {
        ++line_number;
        std::string line = clean_string(raw);
        if (line.empty() || line.front() != '#') {
            header_line = std::move(line);
            break;
        }
    }
    // No line was read at all; the header then becomes a single column with an empty name.
    if (line_number == 0) {
        line_number = 1;
    }

    m_header = split_at_tabs(header_line);
    for (std::size_t i = 0; i < m_header.size(); ++i) {
        // When a column name repeats, the index keeps the last position.
        m_column_index[m_header[i]] = static_cast<int>(i);
    }
    m_columns.resize(m_header.size());
    m_first_row_line = line_number + 1;

    while (std::getline(in, raw)) {
        auto fields = split_at_tabs(clean_string(raw));
        ++line_number;
        // Lines starting with '#' are ordinary rows here, and an empty line passes only when there
        // is a single column.
        if (fields.size() != m_columns.size()) {
            throw std::runtime_error("Error: Incomplete row in line " + std::to_string(line_number) +
                                     ": expecting " + std::to_string(m_columns.size()) +
                                     " columns but got " + std::to_string(fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            m_columns[i].push_back(std::move(fields[i]));
        }
    }
}

}  // namespace common
