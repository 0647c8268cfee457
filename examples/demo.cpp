// Streams invented reads to a basecall server and prints the SAM lines of the called reads, using
// only the exported interface of libseq_relay.
//
//   seq_relay_demo [--config <name>] [--reads <count>] [--align-ref <index>] <address>
//
// Without a server of your own, run it against the test server, as `make test` does:
//
//   examples/run_with_test_server.sh build/test_server/seq_relay_test_server build/examples/seq_relay_demo
//
// (`make demo` runs the Python example, demo.py.)
#include <apps/seq_relay.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string address;
    std::string config = "cfg_dna_fast";
    std::string align_ref;
    size_t reads = 8;
};

int usage() {
    std::cerr << "usage: seq_relay_demo [--config <name>] [--reads <count>] [--align-ref <index>] <address>\n";
    return 2;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--config" && has_value) {
            options.config = argv[++i];
        } else if (argument == "--reads" && has_value) {
            options.reads = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--align-ref" && has_value) {
            options.align_ref = argv[++i];
        } else if (i + 1 == argc && !argument.starts_with("--")) {
            options.address = argument;
        } else {
            return false;
        }
    }
    return !options.address.empty();
}

// A read of invented signal: a random walk around a level, as a sequencer channel might give.
apps::Read make_read(uint64_t tag, size_t samples, std::mt19937& random) {
    std::vector<int16_t> signal(samples);
    std::normal_distribution<float> step(0.0f, 6.0f);
    float level = 500.0f;
    for (auto& sample : signal) {
        level += step(random) - 0.01f * (level - 500.0f);
        sample = static_cast<int16_t>(level);
    }

    apps::Read read;
    read.set_read_tag(tag);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "demo_read_" + std::to_string(tag));
    metadata.insert<float>("daq_offset", 12.0f);
    metadata.insert<float>("daq_scaling", 0.18f);
    metadata.insert<float>("sampling_rate", 5000.0f);
    metadata.insert<uint64_t>("start_time", 1000 * tag);
    metadata.insert<int32_t>("channel", static_cast<int32_t>(tag % 512 + 1));
    metadata.insert<uint32_t>("mux", 1);
    metadata.insert("run_id", std::string("demo_run_0"));
    read.get_datasets()[dataset::raw_data].own(std::move(signal), 0, 0);
    return read;
}

// Prints what failed and says whether it did.
bool check(apps::Result result, const char* step, const apps::SeqRelay& client) {
    if (result == apps::Result::success) {
        return true;
    }
    std::cerr << step << ": " << apps::to_string(result) << " " << client.get_error_message() << "\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        return usage();
    }
    std::cerr << "seq_relay " << apps::SeqRelay::get_software_version().text << ", protocol "
              << apps::SeqRelay::get_protocol_version().text << "\n";

    apps::SeqRelay client(options.address, options.config, "", true);
    brim::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("seq_relay_demo"));
    if (!options.align_ref.empty()) {
        params.insert("align_ref", options.align_ref);
    }
    if (!check(client.set_params(params), "set_params", client) || !check(client.connect(), "connect", client)) {
        return 1;
    }
    apps::ConnectedServerInfo server;
    if (client.get_connected_server_info(server) == apps::Result::success) {
        std::cerr << "connected to server " << server.server_version << " as " << server.client_uid << "\n";
    }

    // Reads of a few thousand samples, passed as one list; a full queue is waited for up to 10 s.
    std::mt19937 random(42);
    std::vector<apps::Read> reads;
    for (uint64_t tag = 1; tag <= options.reads; ++tag) {
        reads.push_back(make_read(tag, 2000 + 500 * (tag % 7), random));
    }
    const apps::PassReadResult passed = client.pass_reads(reads, 10000);
    if (passed != apps::PassReadResult::success) {
        std::cerr << "pass_reads: " << apps::to_string(passed) << "\n";
        return 1;
    }
    if (!check(client.finish(0), "finish", client)) {
        return 1;
    }

    std::vector<std::vector<apps::Read>> completed;
    client.get_completed_reads(completed);
    size_t lines = 0;
    for (const auto& group : completed) {
        for (const auto& read : group) {
            for (const auto& line : read.extract_sam_and_bed_lines(5.0f)) {
                std::cout << line.sam_line << "\n";
                ++lines;
            }
        }
    }
    std::cerr << completed.size() << " reads called, " << lines << " SAM lines\n";
    return completed.size() == options.reads ? 0 : 1;
}
