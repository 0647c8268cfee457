#pragma once
// Path, time and text helpers shared by the whole library. All functions are free and
// stateless, safe to call from any thread on distinct arguments; the only shared state is
// g_time_mutex, which serialises the C library's non-reentrant time calls.

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace common {

// Held around every gmtime, localtime and mktime call made through this module.
extern std::mutex g_time_mutex;

// "" stays "", a path with a root directory is returned unchanged (unchecked), anything
// else is made canonical against the current directory; the file must exist. Throws
// std::runtime_error on failure.
std::string make_canonical_path(const std::string& path);

// Canonical path of the running executable (/proc/self/exe). Throws
// std::filesystem::filesystem_error when it cannot be resolved.
std::filesystem::path executable_path();

// Copies of the C library results, taken under g_time_mutex. A time the C library cannot
// convert gives an all-zero std::tm.
std::tm gmtime_threadsafe(const time_t* when);
std::tm localtime_threadsafe(const time_t* when);
time_t mktime_threadsafe(std::tm* t);

// Local time with milliseconds: "YYYY-MM-DD hh:mm:ss.mmm".
std::string currentDateTime();

// `path` relative to `base`; trailing separators of `base` are ignored.
std::string relativePath(const std::string& path, const std::string& base);

// Removes every white-space character, wherever it stands.
std::string trim(std::string text);

// Cuts `text` to `max_len` characters ending in "..." when it is longer.
std::string trunc_long_str(const std::string& text, int max_len);

// Drops one trailing carriage return, then a leading UTF-8 byte-order mark.
std::string clean_string(const std::string& line);

// printf-style formatting into a string. Throws std::runtime_error when formatting fails.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf_va(const char* fmt, va_list args);

// Fixed-point text with the point always shown and trailing zeros cut down to one digit.
std::string encode_float(float value, int precision);

// Reads a k-mer model table ("level_mean", "level_stdv", "sd_mean", "sd_stdv") and returns k.
// The fourth vector receives sd_mean^3 / sd_stdv^2 per row. Throws std::runtime_error, also for a
// row whose weight has no finite value (an sd_stdv of 0), naming the file and the line.
int load_model(const std::string& path,
               std::vector<float>& level_mean,
               std::vector<float>& level_stdv,
               std::vector<float>& sd_mean,
               std::vector<float>& sd_stdv);

// Shortens a demangled type name ("std::", "class", allocators... removed).
std::string shortenClassname(std::string name);

// Demangles a symbol (unchanged when it cannot be demangled) and shortens it. `name` must
// not be null.
std::string demangle(const char* name);

}  // namespace common
