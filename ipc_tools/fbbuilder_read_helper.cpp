/*
 * Copies a read's samples, metadata and results into FlatBuffers tables inside the caller's
 * builder. FlatBuffers cannot nest unfinished objects, so strings, vectors and inner tables are
 * written before the table that refers to them, and this fixes the order of steps in each writer.
 * A raw block is checked for size first, then gets its samples, strings and duplex table, and the
 * block table comes last. The writers for barcoding and alignment results are more lenient and use
 * defaults for missing metadata.
 */
#include "ipc_tools/fbbuilder_read_helper.h"

#include "common/contract.h"
#include "interfaces/read_alignment.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ipc_tools {

namespace {

using brim::data_wrappers::v2::Metadata;
using brim::data_wrappers::v2::required_value;

// Tables, vtables, the builder's scratch space and alignment padding of one block, besides its
// samples and strings.
constexpr size_t BLOCK_TABLE_BYTES = 512;
// Length prefix, terminator and padding of one string.
constexpr size_t STRING_EXTRA_BYTES = 8;

template <typename T>
T optional_or_default(const Metadata& metadata, const std::string& key) {
    // T{} is zero for numbers and empty for strings.
    return brim::data_wrappers::v2::value_or<T>(metadata, key, T{});
}

// FlatBuffers cannot address a buffer of 2 GiB or more, and its builder only asserts on it.
void check_block_fits(const flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read,
                      size_t samples) {
    const size_t limit = FLATBUFFERS_MAX_BUFFER_SIZE;
    const size_t used = builder.GetSize();
    // The first test keeps limit - used from wrapping below zero. The estimate is an upper bound,
    // so a block that would only just fit can be refused.
    if (used >= limit || read_block_data_size(read, samples) > limit - used) {
        throw std::length_error("Read block of " + std::to_string(samples) + " samples does not fit in one message.");
    }
}

// The wire carries these numbers in 32 bits; a larger value is refused rather than cut.
uint32_t wire_uint32(uint64_t value, const char* field) {
    // 4294967295 still passes; 4294967296 throws with the field's name in the message.
    if (value > UINT32_MAX) {
        throw std::out_of_range(std::string(field) + " " + std::to_string(value) + " does not fit in 32 bits.");
    }
    return static_cast<uint32_t>(value);
}

std::string next_line(std::istringstream& stream) {
    std::string line;
    // Past the last line the result is empty. append_alignment_results relies on this to notice
    // that the BED lines have run out.
    if (!std::getline(stream, line)) {
        line.clear();
    }
    return line;
}

}  // namespace

size_t read_block_data_size(const interfaces::ReadHolder& read, size_t samples) {
    size_t strings = 0;
    // These keys must cover the strings written by append_read_block_data and
    // append_duplex_metadata; a string added there has to be added here too, or the result is no
    // longer an upper bound. "run_id" is counted even when the duplex table is left out, which
    // only makes the bound larger.
    for (const char* key : {"read_id", "strand_id", "run_id", "sequencing_kit", "flow_cell_product_code"}) {
        if (const auto* value = brim::data_wrappers::v2::find_value<std::string>(read.metadata, key)) {
            strings += value->size() + STRING_EXTRA_BYTES;
        }
    }
    // Saturates instead of wrapping for absurd sample counts.
    const size_t sample_bytes = samples > (SIZE_MAX - BLOCK_TABLE_BYTES - strings) / sizeof(int16_t)
                                        ? SIZE_MAX - BLOCK_TABLE_BYTES - strings
                                        : samples * sizeof(int16_t);
    // 4000 samples and one string of 36 characters give 8000 + 512 + 44 = 8556 bytes. A saturated
    // count makes the sum exactly SIZE_MAX, which check_block_fits refuses.
    return sample_bytes + BLOCK_TABLE_BYTES + strings;
}

flatbuffers::Offset<vexil_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                     const interfaces::ReadHolder& read, size_t samples,
                                                                     size_t block_index, size_t block_count,
                                                                     size_t sample_offset) {
    const Metadata& metadata = read.metadata;
    // These four numbers are narrowed before the first write, so a value that is too large is
    // refused without copying any samples.
    const uint32_t read_tag = wire_uint32(read.read_tag, "read_tag");
    const uint32_t sub_tag = wire_uint32(read.sub_tag, "sub_tag");
    const uint32_t wire_block_index = wire_uint32(block_index, "block_index");
    const uint32_t wire_block_count = wire_uint32(block_count, "num_blocks");
    check_block_fits(builder, read, samples);

    int16_t* destination = nullptr;
    // Reserves room for the samples inside the builder and returns a pointer to it, so they are
    // copied once, straight from the read. The pointer is good only until the next write to the
    // builder.
    const auto samples_offset = builder.CreateUninitializedVector<int16_t>(samples, &destination);
    const auto& raw = read.datasets.at(dataset::raw_data);
    const int16_t* source = raw.get_array<int16_t>();
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With 10000 raw samples and offset 8000, a block of 4000 exceeds the
    // remaining 2000 and throws. An empty block exactly at the end passes.
    if (sample_offset > raw.count || samples > raw.count - sample_offset) {
        throw std::out_of_range("Block of " + std::to_string(samples) + " samples at offset " +
                                std::to_string(sample_offset) + " lies outside the raw data of " +
                                std::to_string(raw.count) + " samples.");
    }
    // memcpy needs valid pointers even for zero bytes, so an empty block skips it.
    if (samples > 0) {
        // Copied before anything else is written: further writes may move the builder's buffer.
        std::memcpy(destination, source + sample_offset, samples * sizeof(int16_t));
    }

    // Message::read_block_type derives the message type from this value: index 0 becomes
    // PASS_FIRST_RAW_BLOCK and later ones PASS_NEXT_RAW_BLOCK.
    const auto block_type =
            block_index == 0 ? vexil_ipc::ReadBlockType_first_raw_block : vexil_ipc::ReadBlockType_next_raw_block;

    // A null offset leaves the field out of the table, so a reader can tell a missing kit from an
    // empty one. The product code below works the same way.
    flatbuffers::Offset<flatbuffers::String> sequencing_kit;
    if (metadata.exists("sequencing_kit")) {
        sequencing_kit = builder.CreateString(required_value<std::string>(metadata, "sequencing_kit"));
    }
    flatbuffers::Offset<flatbuffers::String> flow_cell_product_code;
    if (metadata.exists("flow_cell_product_code")) {
        flow_cell_product_code = builder.CreateString(required_value<std::string>(metadata, "flow_cell_product_code"));
    }
    const auto duplex_pairing = append_duplex_metadata(builder, read);

    // Held as 64 bits in the metadata and narrowed for the wire. This check runs after the samples
    // are written, so a failure here leaves a partial buffer.
    const uint32_t duration = wire_uint32(required_value<uint64_t>(metadata, "duration"), "duration");
    const float daq_offset = required_value<float>(metadata, "daq_offset");
    const float daq_scaling = required_value<float>(metadata, "daq_scaling");
    const auto read_id = builder.CreateString(required_value<std::string>(metadata, "read_id"));
    const auto strand_id = builder.CreateString(required_value<std::string>(metadata, "strand_id"));
    // The start time and the event count may be missing and are then sent as 0, unlike the
    // required values around them.
    const uint64_t start_time = optional_or_default<uint64_t>(metadata, "start_time");
    const uint64_t num_kelburn_events = optional_or_default<uint64_t>(metadata, "num_kelburn_events");
    const float sampling_rate = required_value<float>(metadata, "sampling_rate");

    // From here to Finish only add_ calls are allowed. Creating a string or another table in
    // between would break the builder's nesting rule, which is why every value was prepared above.
    vexil_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(block_type);
    block.add_read_tag(read_tag);
    block.add_block_index(wire_block_index);
    block.add_num_blocks(wire_block_count);
    block.add_duration(duration);
    block.add_daq_offset(daq_offset);
    block.add_daq_scaling(daq_scaling);
    block.add_read_id(read_id);
    block.add_samples(samples_offset);
    block.add_sub_tag(sub_tag);
    block.add_strand_id(strand_id);
    block.add_start_time(start_time);
    block.add_num_kelburn_events(num_kelburn_events);
    block.add_sampling_rate(sampling_rate);
    block.add_duplex_pairing(duplex_pairing);
    block.add_sequencing_kit(sequencing_kit);
    block.add_flow_cell_product_code(flow_cell_product_code);
    return block.Finish();
}

flatbuffers::Offset<vexil_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const interfaces::ReadHolder& read) {
    const Metadata& metadata = read.metadata;
    // The pairing is written only as a whole, so a reader does not meet one with a missing part.
    if (!metadata.exists("channel") || !metadata.exists("mux") || !metadata.exists("run_id")) {
        return 0;
    }
    // The string has to come before CreateDuplexPairingData, which opens and closes the table
    // itself. The test above covers presence but not type, so a mistyped value still raises here.
    const auto run_id = builder.CreateString(required_value<std::string>(metadata, "run_id"));
    const int32_t channel = required_value<int32_t>(metadata, "channel");
    const uint32_t mux = required_value<uint32_t>(metadata, "mux");
    return vexil_ipc::CreateDuplexPairingData(builder, channel, mux, run_id);
}

flatbuffers::Offset<vexil_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read) {
    const Metadata& metadata = read.metadata;
    // Missing texts are written as empty strings instead of being left out, so these fields are
    // present in the finished table.
    const auto kit = builder.CreateString(optional_or_default<std::string>(metadata, "barcode_kit"));
    const auto arrangement = builder.CreateString(optional_or_default<std::string>(metadata, "barcode_arrangement"));
    const auto variant = builder.CreateString(optional_or_default<std::string>(metadata, "barcode_variant"));
    const float score = optional_or_default<float>(metadata, "barcode_score");
    const int32_t trim_front = optional_or_default<int32_t>(metadata, "trim_front");
    const int32_t trim_rear = optional_or_default<int32_t>(metadata, "trim_rear");
    // One empty id string serves both results.
    const auto id = builder.CreateString("");
    // Both ends use the same table type. Its position slot takes the begin index for the front
    // barcode and the end index for the rear one.
    const auto front = vexil_ipc::CreateBarcodeResults(
            builder, id, optional_or_default<float>(metadata, "barcode_front_score"),
            optional_or_default<int32_t>(metadata, "barcode_front_begin_index"),
            optional_or_default<int32_t>(metadata, "barcode_front_foundseq_length"));
    const auto rear = vexil_ipc::CreateBarcodeResults(
            builder, id, optional_or_default<float>(metadata, "barcode_rear_score"),
            optional_or_default<int32_t>(metadata, "barcode_rear_end_index"),
            optional_or_default<int32_t>(metadata, "barcode_rear_foundseq_length"));
    // The arguments go by position and several neighbours share a type: swapping the two trims, or
    // the three texts, would still compile and send wrong data.
    return vexil_ipc::CreateBarcodeArrangementResults(builder, trim_front, trim_rear, arrangement, kit, variant, score,
                                                      front, rear);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>>> append_alignment_results(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read) {
    using interfaces::ReadAlignmentHelper;
    if (!ReadAlignmentHelper::read_holder_contains_alignment_data(read)) {
        return 0;
    }
    const auto table = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    // The width reserved for a genome name in each row, used below to bound the search for its
    // end.
    const size_t genome_size = table.fields.at(table.index.at("Genome")).size;
    const interfaces::AlignmentColumns<const brim::data_wrappers::v2::DataTable> columns(table);

    // The lines are matched to rows by position alone, so the SAM text must hold one line per row
    // in table order.
    std::istringstream sam_text(optional_or_default<std::string>(read.metadata, "alignment_sam_record"));
    const std::string bed_text = optional_or_default<std::string>(read.metadata, "alignment_bed_lines");
    std::istringstream bed_stream(bed_text);

    std::vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>> hits;
    hits.reserve(table.num_rows);
    for (size_t row = 0; row < table.num_rows; ++row) {
        const char* genome_text = &columns.genome[row];
        // A name that fills the whole field has no terminator; strnlen then stops at the field
        // width instead of running into the next row.
        const auto genome_name = builder.CreateString(genome_text, strnlen(genome_text, genome_size));
        // When there are fewer lines than rows, the remaining rows get an empty record.
        const auto sam_record = builder.CreateString(next_line(sam_text));
        std::string bed_lines;
        // Each row takes as many lines from the shared stream as it has hits. With hit counts 2,
        // 0, 1 and lines a, b, c, the rows get "a\nb", an empty text and "c".
        for (int32_t hit = 0; hit < columns.bed_hits[row]; ++hit) {
            const std::string bed_line = next_line(bed_stream);
            // A blank line inside the text fails this check just as a missing one does.
            SR_CONTRACT_CHECK_AT(!bed_line.empty(), "BED hit without a corresponding BED line: " + bed_text, 181);
            // The newline goes between lines only, so the text has none at its end.
            if (hit > 0) {
                bed_lines += '\n';
            }
            bed_lines += bed_line;
        }
        const auto bed_lines_offset = builder.CreateString(bed_lines);
        // Many neighbouring arguments are plain numbers passed by position, so their order must
        // follow the generated function exactly. The two flag columns hold numbers and are turned
        // into bools.
        hits.push_back(vexil_ipc::CreateAlignmentResults(
                builder, genome_name, columns.genome_start[row], columns.genome_end[row], columns.strand_start[row],
                columns.strand_end[row], columns.num_events[row], columns.num_insertions[row],
                columns.num_deletions[row], columns.num_aligned[row], columns.num_correct[row], columns.coverage[row],
                columns.identity[row], columns.accuracy[row], columns.strand_score[row], sam_record,
                columns.bed_hits[row], bed_lines_offset, columns.direction[row], columns.mapping_quality[row],
                columns.is_secondary[row] != 0, columns.is_supplementary[row] != 0));
    }
    // Runs after all the rows' tables are finished. A table without rows gives an empty vector,
    // not the null offset.
    return builder.CreateVector(hits);
}

}  // namespace ipc_tools
