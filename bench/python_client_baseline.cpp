// The C++ half of python_client_bench.py: the reads that the Python half passes through pyrelay,
// passed through the exported client instead, against the same server in the same run. The
// script drives it over a pipe, so that the two halves take turns.
//
//   python_client_baseline <address> <samples per read> <reads in flight>
//
// Connects, prints "ready", then answers every line "run <reads>" with the seconds those reads
// took from being made to being collected, and stops at "quit" or the end of its input.
#include <apps/seq_relay.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t WAIT_MS = 10000;
// As long as the Python half pauses when nothing has come back.
constexpr std::chrono::microseconds IDLE_PAUSE{200};

// What dict_to_read makes of the Python half's read dictionary.
apps::Read make_read(uint32_t tag, const std::vector<int16_t>& signal) {
    apps::Read read;
    read.set_read_tag(tag);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "read_" + std::to_string(tag));
    metadata.insert<float>("daq_offset", 4.5f);
    metadata.insert<float>("daq_scaling", 0.25f);
    metadata.insert<float>("sampling_rate", 4000.0f);
    metadata.insert<uint64_t>("start_time", 1000 * uint64_t{tag});
    read.get_datasets()[dataset::raw_data].own(std::vector<int16_t>(signal), 0, 0);
    return read;
}

class Driver {
public:
    Driver(apps::SeqRelay& client, size_t samples, size_t in_flight)
        : m_client(client), m_signal(samples), m_in_flight(in_flight) {
        std::iota(m_signal.begin(), m_signal.end(), int16_t{0});
    }

    // Keeps `m_in_flight` reads on their way until `reads` have come back; false when one is
    // refused or comes back uncalled.
    bool run(size_t reads) {
        size_t passed = 0;
        size_t done = 0;
        std::vector<std::vector<apps::Read>> completed;
        while (done < reads) {
            for (; passed < reads && passed - done < m_in_flight; ++passed) {
                apps::Read read = make_read(m_next_tag++, m_signal);
                if (m_client.pass_read(read, WAIT_MS) != apps::PassReadResult::success) {
                    return false;
                }
            }
            completed.clear();
            m_client.get_completed_reads(completed);
            if (completed.empty()) {
                std::this_thread::sleep_for(IDLE_PAUSE);
            }
            for (const auto& group : completed) {
                for (const auto& read : group) {
                    if (!read.get_datasets().contains(dataset::sequence)) {
                        return false;
                    }
                }
                done += group.size();
            }
        }
        return true;
    }

private:
    apps::SeqRelay& m_client;
    std::vector<int16_t> m_signal;
    const size_t m_in_flight;
    uint32_t m_next_tag = 1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: python_client_baseline <address> <samples per read> <reads in flight>\n";
        return 2;
    }
    apps::SeqRelay client(argv[1], "cfg_dna_fast", "", true);
    if (client.connect() != apps::Result::success) {
        std::cerr << "connect: " << client.get_error_message() << "\n";
        return 1;
    }
    Driver driver(client, std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    std::cout << "ready" << std::endl;

    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        std::istringstream command(line);
        std::string word;
        size_t reads = 0;
        if (!(command >> word >> reads) || word != "run") {
            std::cerr << "unknown command: " << line << "\n";
            return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!driver.run(reads)) {
            std::cerr << "a read was refused or came back uncalled\n";
            return 1;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::cout << elapsed.count() << std::endl;
    }
    return client.finish(0) == apps::Result::success ? 0 : 1;
}
