// The C++ side of python_client_bench.py, which drives it over a pipe so that all halves of a
// repetition take turns: a test basecall server on a scratch ipc:// endpoint, the exported
// clients passing the same reads as the Python half does through pyrelay, and the bare exchange
// of their frames (bench/api_round_trip.h).
//
//   python_client_peer <samples per read> <clients>
//
// Prints "ready <server endpoint> <reads per client in a window>", then answers every line
// "api <reads per client>" or "bare <reads per client>" with the seconds those reads took, and
// stops at "quit" or the end of its input; its endpoints go with it.
#include "bench/api_round_trip.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    using namespace bench_support;
    if (argc != 3) {
        std::cerr << "usage: python_client_peer <samples per read> <clients>\n";
        return 2;
    }
    const size_t samples = std::strtoul(argv[1], nullptr, 10);
    const size_t clients = std::strtoul(argv[2], nullptr, 10);
    if (samples == 0 || clients == 0) {
        std::cerr << "samples and clients must be positive numbers\n";
        return 2;
    }

    RoundTripRig rig(samples, clients);
    if (!rig.api.connect()) {
        std::cerr << "a client did not connect\n";
        return 1;
    }
    std::cout << "ready " << rig.server->endpoint() << " " << rig.reads_per_client << std::endl;

    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        std::istringstream command(line);
        std::string half;
        size_t reads = 0;
        if (!(command >> half >> reads) || (half != "api" && half != "bare")) {
            std::cerr << "unknown command: " << line << "\n";
            return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!(half == "api" ? rig.api.run(reads) : rig.bare.run(reads))) {
            std::cerr << (half == "api" ? "a read was refused or came back uncalled\n" : "the bare exchange failed\n");
            return 1;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::cout << elapsed.count() << std::endl;
    }
    return 0;
}
