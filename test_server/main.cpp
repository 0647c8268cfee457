// The test basecall server as a program: serves until SIGINT or SIGTERM. Prints the address a
// client connects to on the first line of standard output once it accepts requests; `--help`
// lists the options.

#include "ipc_tools/message_type.h"
#include "seq_relay/called_read_reconstruction.h"
#include "test_server/test_basecall_server.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Prefix of the messages on standard error and of the usage text, so standard output carries
// nothing but the address line, or the help when asked for.
const char* const PROGRAM = "seq_relay_test_server";

// A command line the server cannot run with; the text names what is wrong.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One row of the option table, which serves both parsing and help. `name` is compared with the
// whole argument, so `--endpoint=X` matches no row; `value` is the placeholder shown in the help
// and in the "needs a value" error.
struct Option {
    std::string name;
    // Empty for a flag.
    std::string value;
    std::string help;
    // Writes straight into the ServerOptions the table was made from and throws UsageError on a
    // bad value; a flag's gets an empty string.
    std::function<void(const std::string&)> apply;
};

// Accepts a number only if it fills the whole text. std::from_chars skips no blanks and takes no
// plus sign, nor a minus for an unsigned type, so " 5", "+5" and "-1" are all refused for the
// unsigned options here.
template <typename Number>
Number parse_number(const std::string& option, const std::string& text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars still moves `end` past all the digits. So for uint32_t "99999999999"
    // passes this check and is reported as out of range below, while "12x" stops at the x and is
    // refused here.
    if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
        throw UsageError(option + ": not a whole number: '" + text + "'");
    }
    if (error == std::errc::result_out_of_range) {
        throw UsageError(option + ": out of range (at most " + std::to_string(std::numeric_limits<Number>::max()) +
                         "): '" + text + "'");
    }
    return value;
}

// Compares the exact, case-sensitive name of each value from UNSET to NO_MORE_DATA. A message type
// numbered after NO_MORE_DATA would not be found unless the loop's upper bound moves with it.
std::optional<ipc_tools::MessageType> message_type_named(const std::string& name) {
    for (int value = ipc_tools::UNSET; value <= ipc_tools::NO_MORE_DATA; ++value) {
        const auto type = static_cast<ipc_tools::MessageType>(value);
        if (ipc_tools::message_type_as_string(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

// Maps the KIND word of --fault to its value. The map is built once and returned by reference, so
// that an iterator from find() on one call can be compared with end() from another. A new kind
// needs a row here and a mention in the --fault help.
const std::map<std::string, test_server::Fault>& fault_kinds() {
    static const std::map<std::string, test_server::Fault> kinds = {
            {"silence", test_server::Fault::silence},
            {"drop_reply", test_server::Fault::drop_reply},
            {"bad_request", test_server::Fault::bad_request},
            {"not_ready", test_server::Fault::not_ready},
            {"forget_clients", test_server::Fault::forget_clients},
            {"lose_reads", test_server::Fault::lose_reads},
            {"reply_with", test_server::Fault::reply_with},
            {"sub_read_flood", test_server::Fault::sub_read_flood},
    };
    return kinds;
}

// Turns, for example, "GET_FIRST_CALLED_BLOCK:0:silence" into a rule with that request, occurrence
// 0, the silence fault and an UNSET reply. Each part is checked before the rule is filled, except
// the occurrence, which parse_number checks on the way.
test_server::FaultRule parse_fault(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream stream(text);
    // An empty field in the middle is kept, one after a final colon is not: "CONNECT:1:silence:"
    // yields three fields and counts as having no reply, while "CONNECT::silence" also yields
    // three and then fails as a number.
    for (std::string field; std::getline(stream, field, ':');) {
        fields.push_back(field);
    }
    if (fields.size() < 3 || fields.size() > 4) {
        throw UsageError("--fault: expected REQUEST:OCCURRENCE:KIND[:REPLY], got '" + text + "'");
    }
    const auto request = message_type_named(fields[0]);
    if (!request) {
        throw UsageError("--fault: not a message type: '" + fields[0] + "'");
    }
    const auto kind = fault_kinds().find(fields[2]);
    if (kind == fault_kinds().end()) {
        throw UsageError("--fault: not a fault: '" + fields[2] + "'");
    }
    // Both branches become an optional. Without a fourth field it holds UNSET, so the test below
    // fails only for a name that was given and not recognised, which is also why reading fields[3]
    // there is in bounds.
    const auto reply = fields.size() == 4 ? message_type_named(fields[3]) : ipc_tools::UNSET;
    if (!reply) {
        throw UsageError("--fault: not a message type: '" + fields[3] + "'");
    }
    test_server::FaultRule rule;
    rule.request = *request;
    rule.occurrence = parse_number<size_t>("--fault", fields[1]);
    rule.fault = kind->second;
    rule.reply = *reply;
    return rule;
}

// The lambdas hold `options` by reference, so the table must not outlive it. They run in
// command-line order: a repeated scalar option keeps its last value, while faults and read tags
// add up.
std::vector<Option> make_options(test_server::ServerOptions& options) {
    return {
            {"--endpoint", "ADDRESS",
             "where to listen: ipc://PATH, or tcp://127.0.0.1:PORT (port 0 picks a free one). Required.",
             [&](const std::string& value) { options.endpoint = value; }},
            {"--loading-replies", "N", "LOADING replies before SUCCESS to each file load (default 0).",
             [&](const std::string& value) { options.loading_replies = parse_number<unsigned>("--loading-replies", value); }},
            {"--called-blocks", "N",
             "blocks each called read is returned in (default 1). The client takes at most " +
                     std::to_string(seq_relay::MAX_RESULT_BLOCKS_PER_RAW_BLOCK) +
                     " for each block of raw signal the read was sent in (a block holds up to "
                     "max_message_size samples, 256000 by default) and refuses more as a bad reply.",
             [&](const std::string& value) {
                 // The limit named in the help is the client's and is not enforced here; a larger
                 // count is stored as given.
                 options.called_blocks_per_read = parse_number<size_t>("--called-blocks", value);
             }},
            {"--sub-reads", "N",
             "sub-reads returned before each read (default 0). The client takes at most " +
                     std::to_string(seq_relay::MAX_SUB_READS_PER_READ) +
                     " per read and refuses more as a bad reply.",
             [&](const std::string& value) { options.sub_reads_per_read = parse_number<size_t>("--sub-reads", value); }},
            {"--alignments", "N", "alignment hits per read of a client with an alignment index (default 1).",
             [&](const std::string& value) { options.alignments_per_read = parse_number<size_t>("--alignments", value); }},
            {"--model-stride", "N", "samples per model step; a base is called for three steps in four (default 5).",
             [&](const std::string& value) { options.model_stride = parse_number<uint32_t>("--model-stride", value); }},
            {"--no-batches", "", "return the reads of a batch one by one rather than as one completed batch.",
             [&](const std::string&) { options.return_batches = false; }},
            {"--hold-results", "", "answer that nothing is ready until the client has sent NO_MORE_DATA.",
             [&](const std::string&) { options.hold_results_until_no_more_data = true; }},
            {"--modbase-context", "TEXT",
             "context of the modified-base configuration, one field per base A:C:G:T (default _:XG:_:_, "
             "modified C followed by G).",
             [&](const std::string& value) {
                 // Changes just the configurations that have a modified-base alphabet. The text is
                 // stored as it stands, without checking its fields.
                 for (auto& config : options.configs) {
                     if (!config.modbase_alphabet.empty()) {
                         config.modbase_context = value;
                     }
                 }
             }},
            {"--invalid-text-read", "TAG",
             "the read with this read tag comes back with a model version id that is not UTF-8; repeatable.",
             [&](const std::string& value) {
                 options.invalid_text_read_tags.insert(parse_number<uint32_t>("--invalid-text-read", value));
             }},
            {"--malformed-sam-read", "TAG",
             "the read with this read tag comes back with an alignment record that is not a SAM line; "
             "repeatable.",
             [&](const std::string& value) {
                 options.malformed_sam_read_tags.insert(parse_number<uint32_t>("--malformed-sam-read", value));
             }},
            {"--fault", "REQUEST:OCCURRENCE:KIND[:REPLY]",
             "answer the OCCURRENCE-th request of type REQUEST (a message type such as CONNECT or "
             "GET_FIRST_CALLED_BLOCK, counted from the start; 0 for every one) with KIND: silence (no reply), "
             "drop_reply (served, but the reply is lost), bad_request, not_ready, forget_clients (as a restart), "
             "lose_reads, reply_with (a simple reply of type REPLY), or sub_read_flood (to "
             "GET_FIRST_CALLED_BLOCK: sub-reads of the oldest read without end, beyond what the client "
             "takes). Repeatable.",
             [&](const std::string& value) { options.faults.push_back(parse_fault(value)); }},
    };
}

// `text` in lines of at most `width` characters, each after `indent`.
std::string wrapped(const std::string& text, const std::string& indent, size_t width = 78) {
    // Extracting by words collapses any run of blanks or line breaks in `text` into one space.
    std::istringstream words(text);
    std::string result;
    std::string line;
    for (std::string word; words >> word;) {
        // The 1 is the space before the word. With an indent of 6 and a line of 66, a 5-letter
        // word makes 78 and still fits; a 6-letter one starts a new line. A word too long for any
        // line gets one to itself, because an empty line is never flushed.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            result += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return result + indent + line + "\n";
}

// `defaults` supplies the configuration and kit names, `options` the option texts. --help has no
// row in the table, so its own entry is written out by hand at the end.
void print_help(const std::vector<Option>& options, const test_server::ServerOptions& defaults) {
    std::cout << "usage: " << PROGRAM << " --endpoint ADDRESS [OPTION]...\n\n"
              << "A basecall server for tests and demonstrations. It speaks the client protocol and calls\n"
              << "every read at once with a fake but deterministic result: the same signal and read tag\n"
              << "always give the same sequence. Once it accepts requests it prints, on the first line of\n"
              << "standard output, the address to give a client: ipc://PATH as it is, HOST:PORT for\n"
              << "tcp://HOST:PORT, with the port that 0 picks. It serves until SIGINT or SIGTERM, and then\n"
              << "removes its ipc:// socket file.\n\nConfigurations:";
    for (const auto& config : defaults.configs) {
        std::cout << " " << config.name;
    }
    std::cout << "\nBarcode kits:";
    for (const auto& kit : defaults.barcode_kits) {
        std::cout << " " << kit.kit_name;
    }
    std::cout << "\n\nOptions:\n";
    for (const auto& option : options) {
        std::cout << "  " << option.name << (option.value.empty() ? "" : " " + option.value) << "\n"
                  << wrapped(option.help, "      ");
    }
    std::cout << "  --help\n      this text.\n";
}

// The bound endpoint as a client takes it: ipc:// as it is, tcp://HOST:PORT as HOST:PORT (the
// client adds the tcp:// itself).
std::string client_address(const std::string& endpoint) {
    const std::string tcp = "tcp://";
    return endpoint.starts_with(tcp) ? endpoint.substr(tcp.size()) : endpoint;
}

// Eight hex digits that tell this run from others.
std::string run_tag() {
    std::random_device device;
    // Eight digits and the terminating zero need 9 bytes; %08x pads small values with zeros, so
    // the tag has the same length on each run.
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(device()));
    return text;
}

// Fills `options` from the command line; false when --help was asked for and printed.
bool parse_command_line(int argc, char** argv, test_server::ServerOptions& options) {
    const auto table = make_options(options);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            // Help is built from fresh options, so arguments already applied do not alter it. It
            // also returns before the endpoint check, so --help works alone.
            print_help(table, test_server::ServerOptions());
            return false;
        }
        const auto option = std::find_if(table.begin(), table.end(),
                                         [&](const Option& candidate) { return candidate.name == argument; });
        if (option == table.end()) {
            throw UsageError("unknown option '" + argument + "'");
        }
        // A flag leaves the next argument to be parsed as an option of its own.
        if (option->value.empty()) {
            option->apply("");
            continue;
        }
        if (i + 1 >= argc) {
            throw UsageError(argument + " needs a value: " + option->value);
        }
        // Takes the next argument whatever it looks like: "--endpoint --no-batches" makes
        // "--no-batches" the endpoint.
        option->apply(argv[++i]);
    }
    // Checked after the loop, since options may come in any order; an endpoint given as an empty
    // string is refused too.
    if (options.endpoint.empty()) {
        throw UsageError("--endpoint is required");
    }
    return true;
}

}  // namespace

// Exits with 0 after help or a requested stop, 1 when the server fails to start and 2 for a
// command line it cannot use.
int main(int argc, char** argv) {
    test_server::ServerOptions options;
    // A program may serve for hours: no record of every request.
    options.record_requests = false;
    // A run may take over the address of an earlier one, whose clients must stay unknown.
    options.client_id_prefix = "client-" + run_tag() + "-";
    try {
        if (!parse_command_line(argc, argv, options)) {
            return 0;
        }
    } catch (const UsageError& error) {
        std::cerr << PROGRAM << ": " << error.what() << "\n" << "Try '" << PROGRAM << " --help'.\n";
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this must precede start().
    // Unblocked, either signal would by default end the process before stop() could run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    test_server::TestBasecallServer server(options);
    try {
        server.start();
    } catch (const std::exception& error) {
        std::cerr << PROGRAM << ": could not bind " << options.endpoint << ": " << error.what() << "\n";
        return 1;
    }
    // Asks the server for its endpoint rather than using the option, because port 0 is replaced by
    // the port picked. std::endl flushes, so a parent reading through a pipe gets the line
    // although main blocks next.
    std::cout << client_address(server.endpoint()) << std::endl;

    int received = 0;
    // A signal that came in since the mask was set is still pending and is taken here. stop() then
    // runs as ordinary code, not inside a signal handler.
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
