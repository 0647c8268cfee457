/*
 * Gathers path, time, text and model-table helpers, most of which stand alone. The time functions
 * share g_time_mutex, because the C library hands out results in storage that its next call may
 * overwrite. Sprintf forwards to Sprintf_va, and demangle finishes with shortenClassname.
 * load_model reads a table through TextFile, converts four named columns to floats, replaces the
 * last with a weight per row, and derives k from the row count.
 */
#include "common/io_utils.h"

#include "common/text_file.h"

#include <boost/filesystem.hpp>
#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace common {

std::mutex g_time_mutex;

std::string make_canonical_path(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const boost::filesystem::path given(path);
    if (given.has_root_directory()) {
        return path;
    }
    boost::system::error_code error;
    // Resolves links and dots and fails on a missing file; taking an error code lets the exception
    // name the path.
    const auto canonical = boost::filesystem::canonical(given, boost::filesystem::current_path(), error);
    if (error) {
        throw std::runtime_error("Error while converting relative path " + path + " to file: " +
                                 error.message());
    }
    return canonical.string();
}

std::filesystem::path executable_path() {
    return std::filesystem::canonical(std::filesystem::read_symlink("/proc/self/exe"));
}

namespace {

template <typename Convert>
std::tm convert_time(Convert convert, const time_t* when) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    const std::tm* result = convert(when);
    // The copy is made before the lock is released, so no other caller of this module can
    // overwrite the C library's buffer first. Null becomes an all-zero value.
    return result != nullptr ? *result : std::tm{};
}

}  // namespace

std::tm gmtime_threadsafe(const time_t* when) {
    return convert_time([](const time_t* t) { return std::gmtime(t); }, when);
}

std::tm localtime_threadsafe(const time_t* when) {
    return convert_time([](const time_t* t) { return std::localtime(t); }, when);
}

time_t mktime_threadsafe(std::tm* t) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    return std::mktime(t);
}

std::string currentDateTime() {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm local = localtime_threadsafe(&seconds);
    char buffer[256];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                  static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                  static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                  static_cast<unsigned>(millis));
    return buffer;
}

// Compares path elements as text, without touching the file system. Path "/a/b/c.txt" and base
// "/a/d/" share "/" and "a"; the remaining "d" becomes "..", giving "../b/c.txt". Equal paths give
// an empty string.
std::string relativePath(const std::string& path, const std::string& base) {
    std::string trimmed_base = base;
    // A trailing separator would count as one more path element and add a ".." too many.
    while (!trimmed_base.empty() && (trimmed_base.back() == '/' || trimmed_base.back() == '\\')) {
        trimmed_base.pop_back();
    }
    const boost::filesystem::path from(trimmed_base);
    const boost::filesystem::path to(path);
    auto from_it = from.begin();
    auto to_it = to.begin();
    while (from_it != from.end() && to_it != to.end() && *from_it == *to_it) {
        ++from_it;
        ++to_it;
    }
    boost::filesystem::path result;
    for (; from_it != from.end(); ++from_it) {
        result /= "..";
    }
    for (; to_it != to.end(); ++to_it) {
        result /= *to_it;
    }
    return result.string();
}

std::string trim(std::string text) {
    // The lambda takes unsigned char because std::isspace is undefined for negative values, which
    // bytes above 127 can be as plain char.
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               text.end());
    return text;
}

std::string trunc_long_str(const std::string& text, int max_len) {
    // With a limit of 6, "abcdefgh" becomes "abc...", while "abcdef" is returned unchanged.
    if (max_len < static_cast<int>(text.size())) {
        // A limit below 3 leaves room for the ellipsis only.
        const int keep = std::max(max_len - 3, 0);
        return text.substr(0, static_cast<std::size_t>(keep)) + "...";
    }
    return text;
}

std::string clean_string(const std::string& line) {
    std::string result = line;
    if (!result.empty() && result.back() == '\r') {
        result.pop_back();
    }
    // Without the casts, a signed char would be negative here and never equal 0xEF.
    if (result.size() >= 3 && static_cast<unsigned char>(result[0]) == 0xEF &&
        static_cast<unsigned char>(result[1]) == 0xBB && static_cast<unsigned char>(result[2]) == 0xBF) {
        result.erase(0, 3);
    }
    return result;
}

std::string Sprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Sprintf_va may throw, and va_end has to run on that path too.
    try {
        std::string result = Sprintf_va(fmt, args);
        va_end(args);
        return result;
    } catch (...) {
        va_end(args);
        throw;
    }
}

std::string Sprintf_va(const char* fmt, va_list args) {
    char buffer[1024];
    va_list second_pass;
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
    va_copy(second_pass, args);
    const int length = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (length < 0) {
        va_end(second_pass);
        throw std::runtime_error(std::string("Error in printf for fmt: '") + fmt + "'");
    }
    // The length excludes the terminating null: 1023 characters still fit the buffer, while 1024
    // need the second pass with 1025 bytes.
    if (length < static_cast<int>(sizeof(buffer))) {
        va_end(second_pass);
        return buffer;
    }
    std::string result(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(result.data(), result.size(), fmt, second_pass);
    va_end(second_pass);
    result.resize(static_cast<std::size_t>(length));
    return result;
}

std::string encode_float(float value, int precision) {
    std::ostringstream stream;
    stream << std::fixed << std::showpoint << std::setprecision(precision) << static_cast<double>(value);
    std::string text = stream.str();
    const auto point = text.find('.');
    // Stops one digit after the point: at precision 3, "2.500" becomes "2.5" and "3.000" becomes
    // "3.0". Text without a point, such as "inf", stays as it is.
    if (point != std::string::npos) {
        std::size_t last = text.size() - 1;
        while (last > point + 1 && text[last] == '0') {
            --last;
        }
        text.resize(last + 1);
    }
    // A small negative value can round to this: -0.0004 at precision 3 gives "-0.000", cut to
    // "-0.0".
    if (text == "-0.0") {
        return "0.0";
    }
    return text;
}

int load_model(const std::string& path,
               std::vector<float>& level_mean,
               std::vector<float>& level_stdv,
               std::vector<float>& sd_mean,
               std::vector<float>& sd_stdv) {
    TextFile table;
    table.Open(path);
    table.m_file_name = path;

    const char* const names[] = {"level_mean", "level_stdv", "sd_mean", "sd_stdv"};
    std::vector<float>* const outputs[] = {&level_mean, &level_stdv, &sd_mean, &sd_stdv};
    for (int i = 0; i < 4; ++i) {
        const auto found = table.m_column_index.find(names[i]);
        if (found == table.m_column_index.end()) {
            throw std::runtime_error(std::string("Missing column \"") + names[i] + "\" in model file \"" +
                                     path + "\"");
        }
        const auto& cells = table.m_columns[static_cast<std::size_t>(found->second)];
        auto& out = *outputs[i];
        out.resize(cells.size());
        for (std::size_t row = 0; row < cells.size(); ++row) {
            float number = 0.0F;
            // An empty cell, or one from which no number can be read, counts as 0.
            if (!cells[row].empty()) {
                std::istringstream cell(cells[row]);
                if (!(cell >> number)) {
                    number = 0.0F;
                }
            }
            out[row] = number;
        }
    }
    // Keeps the cell text at hand for the error message, since the loop overwrites the numbers in
    // sd_stdv.
    const auto& sd_stdv_cells = table.m_columns[static_cast<std::size_t>(table.m_column_index.at("sd_stdv"))];
    for (std::size_t row = 0; row < sd_stdv.size(); ++row) {
        const float stdv = sd_stdv[row];
        // An sd_mean of 2 and an sd_stdv of 4 give 8 / 16 = 0.5. The index runs over sd_stdv, so
        // sd_mean must have at least as many rows.
        const float weight = sd_mean[row] * sd_mean[row] * sd_mean[row] / (stdv * stdv);
        // A deviation of 0 (or a cell that reads as 0) would hand infinities to the caller.
        if (!std::isfinite(weight)) {
            throw std::runtime_error("Invalid sd_stdv '" + sd_stdv_cells[row] + "' in line " +
                                     std::to_string(table.m_first_row_line + static_cast<long>(row)) +
                                     " of model file \"" + path + "\": sd_mean^3 / sd_stdv^2 has no finite value.");
        }
        sd_stdv[row] = weight;
    }

    // A table holds one row for each k-mer over four letters, that is 4^k rows: 1024 rows mean k =
    // 5. Other sizes are refused, by which time the output vectors are already filled.
    switch (level_mean.size()) {
    case 64: return 3;
    case 256: return 4;
    case 1024: return 5;
    case 4096: return 6;
    case 16384: return 7;
    default: throw std::runtime_error("Invalid model length.");
    }
}

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    std::string::size_type position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Continues after the inserted text; otherwise replacing "signed" by "signed " would find
        // its own result forever.
        position += to.size();
    }
}

}  // namespace

// The order matters. Blanks and "std::" go first because the later patterns contain neither.
// Removing ",allocator<char>" turns "basic_string<char,char_traits<char>,allocator<char>>" into
// the form that is then replaced by "string", and only after that can ",allocator<string>" match.
std::string shortenClassname(std::string name) {
    replace_all(name, " ", "");
    replace_all(name, "std::", "");
    replace_all(name, "class", "");
    replace_all(name, "struct", "");
    replace_all(name, ",allocator<float>", "");
    replace_all(name, ",allocator<int>", "");
    replace_all(name, ",allocator<char>", "");
    replace_all(name, "basic_string<char,char_traits<char>>", "string");
    replace_all(name, ",allocator<string>", "");
    // Puts back a blank removed above: "unsignedint" becomes "unsigned int".
    replace_all(name, "signed", "signed ");
    return name;
}

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with std::free, not
    // delete.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     std::free);
    return shortenClassname(status == 0 && demangled ? std::string(demangled.get()) : std::string(name));
}

}  // namespace common
