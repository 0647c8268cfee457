// The test basecall server as a program: serves until SIGINT or SIGTERM. Prints the bound
// endpoint on the first line of standard output once it accepts requests.
//
//   seq_relay_test_server --endpoint ipc:///tmp/server.sock [--loading-replies N]
//       [--called-blocks N] [--sub-reads N] [--alignments N] [--model-stride N]
//       [--no-batches] [--hold-results]

#include "test_server/test_basecall_server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: seq_relay_test_server --endpoint <ipc://path|tcp://127.0.0.1:port> [--loading-replies N]"
                 " [--called-blocks N] [--sub-reads N] [--alignments N] [--model-stride N] [--no-batches]"
                 " [--hold-results]\n";
    return 2;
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
