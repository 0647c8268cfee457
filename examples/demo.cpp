// Small walk through the read records: builds a read with metadata, raw signal and a two-row
// alignment table, derives the "alignment_*" keys and prints what the read holds.
#include "apps/application_version.h"
#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"

#include <cstring>
#include <iostream>
#include <numeric>
#include <vector>

namespace {

template <typename T>
void put(brim::data_wrappers::v2::DataTable& table, size_t row, const char* column, T value) {
    table.view_field<T>(column)[row] = value;
}

}  // namespace

int main() {
    using interfaces::ReadAlignmentHelper;
    std::cout << "seq_relay " << apps::application_version_string() << "\n";

    interfaces::ReadHolder read;
    read.read_tag = 1;
    read.metadata.insert("read_id", std::string("6a1c0fd2-3b4e-4f5a-9c8d-7e6f5a4b3c2d"));
    read.metadata.insert<int32_t>("channel", 118);
    read.metadata.insert<uint64_t>("start_time", 2'000'000);
    read.metadata.insert<float>("sampling_rate", 4000.0f);

    // The caller's samples move into the read; nothing is copied.
    std::vector<int16_t> samples(4000);
    std::iota(samples.begin(), samples.end(), int16_t{0});
    read.datasets[dataset::raw_data].own(std::move(samples), 0, 0);
    std::cout << "metadata: ";
    read.metadata.write_to_stream(std::cout) << "\n";

    auto table = ReadAlignmentHelper::create_alignment_table(2);
    std::strcpy(&table.view_field<char>("Genome")[0], "chr20");
    std::strcpy(&table.view_field<char>("Genome")[1], "chrX");
    put<int8_t>(table, 0, "Direction", '+');
    put<int8_t>(table, 1, "Direction", '-');
    put<int32_t>(table, 0, "GenomeStart", 15100);
    put<int32_t>(table, 0, "GenomeEnd", 19050);
    put<int32_t>(table, 1, "GenomeStart", 880);
    put<int32_t>(table, 1, "GenomeEnd", 1210);
    put<float>(table, 0, "Identity", 0.97f);
    put<int32_t>(table, 0, "MappingQuality", 60);
    put<uint8_t>(table, 1, "IsSupplementary", 1);
    read.datasets[dataset::align_results].own(std::move(table));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);

    const auto& raw = read.datasets.at(dataset::raw_data);
    std::cout << "raw signal: " << raw.count << " samples\n";
    std::cout << "alignment rows: " << read.datasets.at(dataset::align_results).count << "\n";
    std::cout << "alignment keys:\n";
    for (const auto& key : read.metadata.get_keys()) {
        if (key.name.starts_with("alignment_")) {
            std::cout << "  " << key.name << " = " << read.get_by_name(key.name) << "\n";
        }
    }
    return 0;
}
