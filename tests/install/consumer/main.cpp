// A user of the installed library alone: passes one read through the server whose address is
// its last argument and prints the library's version and the called read's SAM line. Fails
// unless the read comes back called.
#include <apps/seq_relay.h>

#include <iostream>
#include <numeric>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer <address>\n";
        return 2;
    }
    std::cout << apps::SeqRelay::get_software_version().text << "\n";

    apps::SeqRelay client(argv[1], "cfg_dna_fast", "", true);
    if (client.connect() != apps::Result::success) {
        std::cerr << "connect: " << client.get_error_message() << "\n";
        return 1;
    }
    apps::Read read;
    read.set_read_tag(7);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", std::string("consumer_read_7"));
    metadata.insert<float>("daq_offset", 3.0f);
    metadata.insert<float>("daq_scaling", 0.5f);
    metadata.insert<float>("sampling_rate", 4000.0f);
    metadata.insert<uint64_t>("start_time", 0);
    std::vector<int16_t> samples(3000);
    std::iota(samples.begin(), samples.end(), int16_t{100});
    read.get_datasets()[dataset::raw_data].own(std::move(samples), 0, 0);

    if (client.pass_read(read, 0) != apps::PassReadResult::success || client.finish(0) != apps::Result::success) {
        std::cerr << "the read did not go through: " << client.get_error_message() << "\n";
        return 1;
    }
    std::vector<std::vector<apps::Read>> completed;
    client.get_completed_reads(completed);
    if (completed.size() != 1 || completed[0].size() != 1 || !completed[0][0].get_datasets().contains(dataset::sequence)) {
        std::cerr << "no called read came back\n";
        return 1;
    }
    std::cout << completed[0][0].extract_sam_and_bed_lines(5.0f).at(0).sam_line << "\n";
    return 0;
}
