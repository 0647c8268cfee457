// The test basecall server as a program: serves until SIGINT or SIGTERM. Prints the bound
// endpoint on the first line of standard output once it accepts requests.
//
//   seq_relay_test_server --endpoint ipc:///tmp/server.sock [--loading-replies N]
//       [--called-blocks N] [--sub-reads N] [--alignments N] [--model-stride N]
//       [--no-batches] [--hold-results] [--modbase-context TEXT] [--invalid-text-read TAG]...
//       [--fault REQUEST:OCCURRENCE:KIND[:REPLY]]...
//
// --fault answers the OCCURRENCE-th request of type REQUEST (a message type name such as
// CONNECT; 0 for every one) with KIND: silence, bad_request, not_ready, forget_clients,
// lose_reads, or reply_with, which sends a simple reply of type REPLY. --modbase-context replaces
// the context of every modified-base configuration (such as "_:XG:_:_" for sites in CG).

#include "ipc_tools/message_type.h"
#include "test_server/test_basecall_server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: seq_relay_test_server --endpoint <ipc://path|tcp://127.0.0.1:port> [--loading-replies N]"
                 " [--called-blocks N] [--sub-reads N] [--alignments N] [--model-stride N] [--no-batches]"
                 " [--hold-results] [--modbase-context TEXT] [--invalid-text-read TAG]..."
                 " [--fault REQUEST:OCCURRENCE:KIND[:REPLY]]...\n";
    return 2;
}

std::optional<ipc_tools::MessageType> message_type_named(const std::string& name) {
    for (int value = ipc_tools::UNSET; value <= ipc_tools::NO_MORE_DATA; ++value) {
        const auto type = static_cast<ipc_tools::MessageType>(value);
        if (ipc_tools::message_type_as_string(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

std::optional<test_server::FaultRule> parse_fault(const std::string& text) {
    static const std::map<std::string, test_server::Fault> kinds = {
            {"silence", test_server::Fault::silence},
            {"bad_request", test_server::Fault::bad_request},
            {"not_ready", test_server::Fault::not_ready},
            {"forget_clients", test_server::Fault::forget_clients},
            {"lose_reads", test_server::Fault::lose_reads},
            {"reply_with", test_server::Fault::reply_with},
    };
    std::vector<std::string> fields;
    std::istringstream stream(text);
    for (std::string field; std::getline(stream, field, ':');) {
        fields.push_back(field);
    }
    if (fields.size() < 3 || fields.size() > 4) {
        return std::nullopt;
    }
    const auto request = message_type_named(fields[0]);
    const auto kind = kinds.find(fields[2]);
    const auto reply = fields.size() == 4 ? message_type_named(fields[3]) : ipc_tools::UNSET;
    if (!request || kind == kinds.end() || !reply || fields[1].empty() ||
        fields[1].find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    test_server::FaultRule rule;
    rule.request = *request;
    rule.occurrence = std::strtoul(fields[1].c_str(), nullptr, 10);
    rule.fault = kind->second;
    rule.reply = *reply;
    return rule;
}

}  // namespace

int main(int argc, char** argv) {
    test_server::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        auto number = [&] { return std::strtoul(argv[++i], nullptr, 10); };
        if (argument == "--endpoint" && has_value) {
            options.endpoint = argv[++i];
        } else if (argument == "--loading-replies" && has_value) {
            options.loading_replies = static_cast<unsigned>(number());
        } else if (argument == "--called-blocks" && has_value) {
            options.called_blocks_per_read = number();
        } else if (argument == "--sub-reads" && has_value) {
            options.sub_reads_per_read = number();
        } else if (argument == "--alignments" && has_value) {
            options.alignments_per_read = number();
        } else if (argument == "--model-stride" && has_value) {
            options.model_stride = static_cast<uint32_t>(number());
        } else if (argument == "--no-batches") {
            options.return_batches = false;
        } else if (argument == "--hold-results") {
            options.hold_results_until_no_more_data = true;
        } else if (argument == "--modbase-context" && has_value) {
            const std::string context = argv[++i];
            for (auto& config : options.configs) {
                if (!config.modbase_alphabet.empty()) {
                    config.modbase_context = context;
                }
            }
        } else if (argument == "--invalid-text-read" && has_value) {
            options.invalid_text_read_tags.insert(static_cast<uint32_t>(number()));
        } else if (argument == "--fault" && has_value) {
            const auto rule = parse_fault(argv[++i]);
            if (!rule) {
                return usage();
            }
            options.faults.push_back(*rule);
        } else {
            return usage();
        }
    }
    if (options.endpoint.empty()) {
        return usage();
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    test_server::TestBasecallServer server(options);
    try {
        server.start();
    } catch (const std::exception& error) {
        std::cerr << "Could not bind " << options.endpoint << ": " << error.what() << "\n";
        return 1;
    }
    std::cout << server.endpoint() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
