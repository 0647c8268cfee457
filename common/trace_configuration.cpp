/*
 * Fills and searches the table that maps trace domain names to output modes. Text from a file, a
 * stream or a comma-separated list is cut into names, and add_trace_domain_mode sorts each into
 * one of four tables: exact or prefix, enabled or excluded. get_domain_trace_mode then searches
 * them in a fixed order of precedence. The singleton reads the environment's file while it is
 * constructed, so those entries are in place before any other caller can add some. The testability
 * functions replace the tables or change the default mode afterwards.
 */
#include "common/trace_configuration.h"

#include "common/active_trace_context.h"
#include "common/logger.h"
#include "common/trace_contexts.h"
#include "common/trace_testability.h"

#include <fcntl.h>
#include <gsl/util>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <optional>
#include <sstream>
#include <string_view>

namespace common::diagnostics::tracing {

namespace {

constexpr const char* CONFIG_ENV_VAR = "KVR_BASECALL_TRACE_CONFIG";

// Configuration words of the modes 1 to 7, in mode order.
constexpr std::string_view MODE_WORDS[] = {"verbose_log", "trace_file", "stdout", "stderr",
                                           "win_dbg_out", "custom",     "exclude"};

// The position in MODE_WORDS gives the mode: "stdout" at index 2 becomes mode 3. Words match
// exactly, including case, and an unknown word leaves mode unchanged.
bool parse_mode_word(const std::string& word, TraceMode& mode) {
    for (std::size_t i = 0; i < std::size(MODE_WORDS); ++i) {
        if (word == MODE_WORDS[i]) {
            mode = static_cast<TraceMode>(i + 1);
            return true;
        }
    }
    return false;
}

// The whole file, when it is a regular file of at most TRACE_CONFIG_MAX_BYTES; nothing for
// anything else. Opened without blocking, so that a FIFO or device never holds the caller.
std::optional<std::string> read_config_file(const char* path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY keeps a
    // terminal path from becoming the controlling terminal.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    const auto close_fd = gsl::finally([fd] { ::close(fd); });
    struct stat status {};
    // The open descriptor is examined, not the path, so the file checked is the file read. A
    // negative size is refused before the cast would turn it into a huge unsigned number.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) > TRACE_CONFIG_MAX_BYTES) {
        return std::nullopt;
    }
    std::string text;
    // Read to the end rather than trust the size: the file may grow meanwhile.
    char chunk[4096];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        // An empty file yields an empty string, which callers can tell from the nullopt of a
        // failed read.
        if (count == 0) {
            return text;
        }
        // Tested before appending, so text never passes the limit: with 1048000 bytes held, a
        // chunk of 1000 would make 1049000, above 1048576, and the whole file is refused.
        if (text.size() + static_cast<size_t>(count) > TRACE_CONFIG_MAX_BYTES) {
            return std::nullopt;
        }
        text.append(chunk, static_cast<size_t>(count));
    }
}

// The backward search stops at first, so a text of nothing but spaces gives an empty string. The
// carriage return of a CRLF line is trimmed as well.
std::string trim_ends(const std::string& text) {
    const std::locale locale;
    auto is_space = [&](char c) { return std::isspace(c, locale); };
    const auto first = std::find_if_not(text.begin(), text.end(), is_space);
    const auto last = std::find_if_not(text.rbegin(), std::make_reverse_iterator(first), is_space).base();
    return std::string(first, last);
}

// A text shorter than the prefix compares unequal; an empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TraceConfiguration& TraceConfiguration::instance() {
    static TraceConfiguration the_instance;
    return the_instance;
}

// The environment's file is read while m_default_mode is still verbose_log, so its names without a
// mode word get that mode whatever default is set later.
TraceConfiguration::TraceConfiguration() : m_disabled_context(std::make_shared<DisabledTraceContext>()) {
    configure_domains_from_env_var();
}

// Exclusion wins even over an exact entry. With "seq_relay::*" as verbose_log and
// "seq_relay::Read*" as stdout, "seq_relay::ReadBuffer" gets stdout: of two prefixes of one name
// the longer sorts greater, so it is met first.
TraceMode TraceConfiguration::get_domain_trace_mode(const std::string& domain) const {
    for (const auto& prefix : m_excluded_prefixes) {
        if (starts_with(domain, prefix)) {
            return TraceMode::none;
        }
    }
    if (m_excluded_domains.count(domain) != 0) {
        return TraceMode::none;
    }
    if (const auto exact = m_exact_domains.find(domain); exact != m_exact_domains.end()) {
        return exact->second;
    }
    // High-frequency twins are enabled only by name.
    if (starts_with(domain, details::HFTRACE_PREFIX)) {
        // Returning ahead of the prefix table means that neither "*" nor "hftrace::*" can enable a
        // twin, though both can exclude one.
        return TraceMode::none;
    }
    // Keys run from the greatest down, so the first match is the longest prefix.
    for (const auto& [prefix, mode] : m_prefix_domains) {
        if (starts_with(domain, prefix)) {
            return mode;
        }
    }
    return TraceMode::none;
}

void TraceConfiguration::add_trace_domain_mode(std::string name, TraceMode mode) {
    // Only the last character counts, and one star is removed. A lone "*" becomes the empty
    // prefix, which matches every domain.
    const bool is_prefix = name.at(name.size() - 1) == '*';
    if (is_prefix) {
        name.pop_back();
    }
    if (mode == TraceMode::exclude) {
        (is_prefix ? m_excluded_prefixes : m_excluded_domains).insert(std::move(name));
    } else {
        (is_prefix ? m_prefix_domains : m_exact_domains).emplace(std::move(name), mode);
    }
}

void TraceConfiguration::set_enabled_trace_domains(const std::string& list) {
    clear_tables();
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        const std::string item =
            trim_ends(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Skipping blank items also keeps the empty name, on which add_trace_domain_mode throws,
        // away from it. "Foo, ,Bar*" adds the exact name Foo and the prefix Bar.
        if (!item.empty()) {
            add_trace_domain_mode(item, m_default_mode);
        }
        if (comma == std::string::npos) {
            return;
        }
        start = comma + 1;
    }
}

void TraceConfiguration::configure_trace_domains_impl(std::istream& input) {
    std::string raw;
    while (std::getline(input, raw)) {
        const std::string line = trim_ends(raw);
        if (line.empty()) {
            continue;
        }
        std::istringstream words(line);
        std::string name;
        std::string mode_word;
        // The line is not blank, so name receives at least one character and front() is valid.
        // Words after the second are ignored.
        words >> name >> mode_word;
        if (name.front() == '#') {
            continue;
        }
        TraceMode mode = m_default_mode;
        // A second word that starts with "#" is a trailing comment, so the default mode applies.
        // An unknown mode word drops the whole line instead of falling back to the default.
        if (!mode_word.empty() && mode_word.front() != '#') {
            if (!parse_mode_word(mode_word, mode)) {
                continue;
            }
        } else if (mode == TraceMode::none) {
            continue;
        }
        add_trace_domain_mode(std::move(name), mode);
    }
}

// Called from the constructor, so it works on this object; instance() is not usable until
// construction ends. An unset variable or unreadable file leaves the tables as they are.
void TraceConfiguration::configure_domains_from_env_var() {
    const char* path = std::getenv(CONFIG_ENV_VAR);
    if (path == nullptr) {
        return;
    }
    const auto text = read_config_file(path);
    if (!text) {
        return;
    }
    if (tables_empty()) {
        std::istringstream input(*text);
        configure_trace_domains_impl(input);
    }
}

bool TraceConfiguration::tables_empty() const {
    return m_prefix_domains.empty() && m_exact_domains.empty() && m_excluded_prefixes.empty() &&
           m_excluded_domains.empty();
}

// The default mode stays. Domains already resolved keep their contexts too, because TraceDomain
// holds them in statics.
void TraceConfiguration::clear_tables() {
    m_prefix_domains.clear();
    m_exact_domains.clear();
    m_excluded_prefixes.clear();
    m_excluded_domains.clear();
}

namespace testability {

// Tells only that the variable is set, not that its file can be read.
bool environment_config_exists() {
    return std::getenv(CONFIG_ENV_VAR) != nullptr;
}

// Affects entries added later without a mode of their own; those already in the tables keep
// theirs.
void set_default_trace_mode(TraceMode mode) {
    TraceConfiguration::instance().set_default_mode(mode);
}

void set_enabled_trace_domains(const std::string& list) {
    TraceConfiguration::instance().set_enabled_trace_domains(list);
}

void configure_trace_domains(std::istream& input) {
    auto& configuration = TraceConfiguration::instance();
    configuration.clear_tables();
    configuration.configure_trace_domains_impl(input);
}

// An empty path changes nothing, but an unreadable file still clears the tables and then parses
// empty text, leaving no domain enabled.
void configure_trace_domains(const std::string& path) {
    if (path.empty()) {
        return;
    }
    auto& configuration = TraceConfiguration::instance();
    const auto text = read_config_file(path.c_str());
    if (!text) {
        SR_LOG_INFO << "Could not read trace configuration file: " << path;
    }
    configuration.clear_tables();
    std::istringstream input(text.value_or(std::string()));
    configuration.configure_trace_domains_impl(input);
}

// Names configured after this call without a mode word go to the writer; existing entries keep
// their modes.
void set_custom_trace_writer(std::function<void(const std::string&)> writer) {
    auto& configuration = TraceConfiguration::instance();
    ActiveTraceContext::instance().set_custom_writer(std::move(writer));
    configuration.set_default_mode(TraceMode::custom);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
