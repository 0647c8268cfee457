/*
 * Checks the functions that turn a ReadHolder into FlatBuffers tables: raw signal blocks,
 * barcoding results and alignment rows. Each test fills a read, lets the function append to a
 * builder, and then finishes, verifies and reads back the buffer through the generated accessors.
 * The pointers returned by the helpers lead into the builder's memory, so the builder has to stay
 * alive and unchanged while they are used. Besides the values, the tests fix which fields are left
 * out, which error is reported first, and how BED lines are dealt out to the rows.
 */
#include "ipc_tools/fbbuilder_read_helper.h"

#include "common/log_capture.h"
#include "contract_check.h"
#include "interfaces/read_alignment.h"
#include "server_fixture.h"
#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace ipc_tools {
namespace {

// Looks in the table's own field index. An accessor returns the default for a field that was left
// out, so it can't tell a missing field from a written default. The pointer must lead to a
// generated FlatBuffers table.
bool has_field(const void* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

template <typename T>
const T* finish_and_verify(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<T> root) {
    // Finishing comes first, since the builder gives out its buffer only after that; a builder can
    // therefore go through this helper once. The null argument means that no file identifier is
    // expected.
    builder.Finish(root);
    flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
    EXPECT_TRUE(verifier.VerifyBuffer<T>(nullptr));
    return flatbuffers::GetRoot<T>(builder.GetBufferPointer());
}

TEST(ReadBlockWriter, WritesBlockAndMetadata) {
    // The largest tag that fits in 32 bits, to show that the limit itself is still accepted. The
    // duration below is at the same limit.
    auto read = test_server::make_raw_read(0xFFFFFFFFull, 10);
    read.sub_tag = 3;
    read.metadata.insert<uint64_t>("duration", 0xFFFFFFFFull);
    // Larger than 32 bits can hold, so it comes back intact only through a 64-bit field.
    read.metadata.insert<uint64_t>("start_time", 123456789012ull);
    read.metadata.insert<uint64_t>("num_kelburn_events", 77);
    read.metadata.insert("sequencing_kit", std::string("kit_test"));
    read.metadata.insert<int32_t>("channel", 12);
    read.metadata.insert<uint32_t>("mux", 3);
    read.metadata.insert("run_id", std::string("run-1"));

    flatbuffers::FlatBufferBuilder builder;
    // Block 3 of 5 with 4 samples from offset 6, which ends exactly at the last of the 10 samples.
    // Any index other than 0 makes it a follow-up block.
    const auto* block = finish_and_verify(builder, append_read_block_data(builder, read, 4, 3, 5, 6));
    EXPECT_EQ(block->block_type(), vexil_ipc::ReadBlockType_next_raw_block);
    EXPECT_EQ(block->read_tag(), 0xFFFFFFFFu);
    EXPECT_EQ(block->sub_tag(), 3u);
    EXPECT_EQ(block->block_index(), 3u);
    EXPECT_EQ(block->num_blocks(), 5u);
    EXPECT_EQ(block->duration(), 0xFFFFFFFFu);
    EXPECT_EQ(block->daq_offset(), 4.5f);
    EXPECT_EQ(block->daq_scaling(), 0.25f);
    EXPECT_EQ(block->sampling_rate(), 5000.0f);
    EXPECT_EQ(block->read_id()->str(), "read-4294967295");
    EXPECT_EQ(block->strand_id()->str(), "strand-4294967295");
    EXPECT_EQ(block->start_time(), 123456789012ull);
    EXPECT_EQ(block->num_kelburn_events(), 77u);
    EXPECT_EQ(block->sequencing_kit()->str(), "kit_test");
    // An optional text missing from the metadata leaves its field out instead of writing an empty
    // string.
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_FLOW_CELL_PRODUCT_CODE));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_CALLED_BLOCK));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_IS_DUPLEX_PARENT));
    // The pairing is written because channel, mux and run_id are present together, each with the
    // expected type.
    ASSERT_NE(block->duplex_pairing(), nullptr);
    EXPECT_EQ(block->duplex_pairing()->channel(), 12);
    EXPECT_EQ(block->duplex_pairing()->mux(), 3u);
    EXPECT_EQ(block->duplex_pairing()->run_id()->str(), "run-1");
    ASSERT_EQ(block->samples()->size(), 4u);
    EXPECT_EQ(std::vector<int16_t>(block->samples()->begin(), block->samples()->end()),
              (std::vector<int16_t>{6, 7, 8, 9}));
}

TEST(ReadBlockWriter, FirstBlockAndDefaultsAreNotWritten) {
    auto read = test_server::make_raw_read(1, 100);
    read.metadata.insert<int64_t>("start_time", 5);  // another type: taken as absent
    read.metadata.insert<int32_t>("channel", 1);
    read.metadata.insert<uint32_t>("mux", 2);  // no run_id: no duplex pairing
    flatbuffers::FlatBufferBuilder builder;
    // Block index 0 gives the default block type and the sub tag is 0. FlatBuffers leaves out
    // scalars equal to their default, so neither field appears.
    const auto* block = finish_and_verify(builder, append_read_block_data(builder, read, 0, 0, 1, 0));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_BLOCK_TYPE));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_START_TIME));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_SUB_TAG));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_DUPLEX_PAIRING));
    EXPECT_FALSE(has_field(block, vexil_ipc::ReadBlockData::VT_SEQUENCING_KIT));
    // A block of no samples still carries a vector, so a reader gets an empty list and not null.
    ASSERT_NE(block->samples(), nullptr);
    EXPECT_EQ(block->samples()->size(), 0u);
}

// Shows which keys are required and in what order they are checked: with both duration and read id
// missing, the duration is reported. A sequencing kit of another type is an error, whereas a start
// time of another type counts as absent.
TEST(ReadBlockWriter, ErrorsNameTheFirstFaultyKey) {
    struct Case {
        const char* name;
        std::function<void(interfaces::ReadHolder&)> change;
        size_t samples;
        size_t offset;
        std::string expected;
    };
    // The lambdas have auto parameters, so the compiler needs the word template before
    // insert<...>. In the last two entries 7 + 4 = 11 passes the 10 samples, and offset 11 is
    // refused even for an empty block.
    const Case cases[] = {
            {"duration of another type", [](auto& r) { r.metadata.template insert<uint32_t>("duration", 10); }, 10, 0,
             "Key 'duration' not found."},
            {"duration and read id missing",
             [](auto& r) {
                 r.metadata.remove("duration");
                 r.metadata.remove("read_id");
             },
             10, 0, "Key 'duration' not found."},
            {"sequencing kit as number", [](auto& r) { r.metadata.template insert<int32_t>("sequencing_kit", 3); },
             10, 0, "Key 'sequencing_kit' not found."},
            {"mux of another type",
             [](auto& r) {
                 r.metadata.template insert<int32_t>("channel", 1);
                 r.metadata.template insert<int32_t>("mux", 2);
                 r.metadata.insert("run_id", std::string("run"));
             },
             10, 0, "Key 'mux' not found."},
            {"sampling rate missing", [](auto& r) { r.metadata.remove("sampling_rate"); }, 10, 0,
             "Key 'sampling_rate' not found."},
            {"float samples",
             [](auto& r) { r.datasets[dataset::raw_data].own(std::vector<float>(10), 0, 0); }, 10, 0,
             "Invalid array type requested."},
            {"block past the raw data", [](auto&) {}, 4, 7,
             "Block of 4 samples at offset 7 lies outside the raw data of 10 samples."},
            {"offset past the raw data", [](auto&) {}, 0, 11,
             "Block of 0 samples at offset 11 lies outside the raw data of 10 samples."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto read = test_server::make_raw_read(1, 10);
        entry.change(read);
        flatbuffers::FlatBufferBuilder builder;
        try {
            (void)append_read_block_data(builder, read, entry.samples, 0, 1, entry.offset);
            // Leaves the whole test at once, so the cases after it are not run.
            FAIL() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), entry.expected);
        }
    }
    interfaces::ReadHolder no_raw = test_server::make_raw_read(1, 10);
    // A read without any raw data set is an error of its own, separate from a block that reaches
    // past the samples.
    no_raw.datasets.clear();
    flatbuffers::FlatBufferBuilder builder;
    EXPECT_THROW((void)append_read_block_data(builder, no_raw, 1, 0, 1, 0), std::out_of_range);
}

// The wire has 32 bits for these; a cut value would name another read or block.
TEST(ReadBlockWriter, RefusesValuesBeyond32Bits) {
    // This is 4294967301; cut to 32 bits it would become 5, a believable tag or index. It is
    // static so that the lambdas below can use it without a capture. The entries that pass it as a
    // size_t need a 64-bit platform.
    static constexpr uint64_t too_big = (uint64_t{1} << 32) + 5;
    struct Case {
        const char* name;
        std::function<void(interfaces::ReadHolder&)> change;
        size_t block_index;
        size_t block_count;
        std::string expected;
    };
    const Case cases[] = {
            {"read tag", [](auto& r) { r.read_tag = too_big; }, 0, 1, "read_tag 4294967301 does not fit in 32 bits."},
            {"sub tag", [](auto& r) { r.sub_tag = too_big; }, 0, 1, "sub_tag 4294967301 does not fit in 32 bits."},
            {"duration", [](auto& r) { r.metadata.template insert<uint64_t>("duration", too_big); }, 0, 1,
             "duration 4294967301 does not fit in 32 bits."},
            {"block index", [](auto&) {}, too_big, 1, "block_index 4294967301 does not fit in 32 bits."},
            {"block count", [](auto&) {}, 0, too_big, "num_blocks 4294967301 does not fit in 32 bits."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto read = test_server::make_raw_read(1, 10);
        entry.change(read);
        flatbuffers::FlatBufferBuilder builder;
        // Compares the full text, so the message has to name the field at fault as well as the
        // value.
        EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] {
                      (void)append_read_block_data(builder, read, 10, entry.block_index, entry.block_count, 0);
                  }),
                  entry.expected);
    }
}

TEST(ReadBlockWriter, RefusesBlocksBeyondTheBufferLimit) {
    auto read = test_server::make_raw_read(1, 10);
    flatbuffers::FlatBufferBuilder builder;
    // 2^30 samples of 2 bytes make 2^31 bytes, more than a FlatBuffers buffer with 32-bit signed
    // offsets can hold. The read itself has just 10 samples, so the limit is tested without
    // allocating that memory.
    EXPECT_THROW((void)append_read_block_data(builder, read, size_t{1} << 30, 0, 1, 0), std::length_error);
}

TEST(BarcodingWriter, EmptyReadGivesEmptyResultsSharingOneId) {
    // No barcoding key is set at all. The writer has to fill in empty texts and zeros instead of
    // throwing, and still create the front and rear tables.
    const interfaces::ReadHolder read;
    flatbuffers::FlatBufferBuilder builder;
    const auto* results = finish_and_verify(builder, append_barcoding_arrangements(builder, read));
    EXPECT_EQ(results->kit()->str(), "");
    EXPECT_EQ(results->arrangement()->str(), "");
    EXPECT_EQ(results->variant()->str(), "");
    EXPECT_EQ(results->score(), 0.0f);
    EXPECT_EQ(results->trim_front(), 0);
    ASSERT_NE(results->front(), nullptr);
    ASSERT_NE(results->rear(), nullptr);
    // Compares addresses, not text: both tables refer to one string stored once in the buffer.
    EXPECT_EQ(results->front()->id(), results->rear()->id());
    EXPECT_EQ(results->front()->id()->str(), "");
}

TEST(BarcodingWriter, WritesEveryKey) {
    interfaces::ReadHolder read;
    // The numbers differ from each other, so two swapped keys would show up. The front index comes
    // from a begin index and the rear one from an end index.
    auto& m = read.metadata;
    m.insert("barcode_kit", std::string("KIT"));
    m.insert("barcode_arrangement", std::string("barcode07"));
    m.insert("barcode_variant", std::string("var"));
    m.insert<float>("barcode_score", 90.5f);
    m.insert<int32_t>("trim_front", 11);
    m.insert<int32_t>("trim_rear", 12);
    m.insert<float>("barcode_front_score", 1.5f);
    m.insert<int32_t>("barcode_front_begin_index", 13);
    m.insert<int32_t>("barcode_front_foundseq_length", 14);
    m.insert<float>("barcode_rear_score", 2.5f);
    m.insert<int32_t>("barcode_rear_end_index", 15);
    m.insert<int32_t>("barcode_rear_foundseq_length", 16);
    flatbuffers::FlatBufferBuilder builder;
    const auto* r = finish_and_verify(builder, append_barcoding_arrangements(builder, read));
    EXPECT_EQ(r->kit()->str(), "KIT");
    EXPECT_EQ(r->arrangement()->str(), "barcode07");
    EXPECT_EQ(r->variant()->str(), "var");
    EXPECT_EQ(r->score(), 90.5f);
    EXPECT_EQ(r->trim_front(), 11);
    EXPECT_EQ(r->trim_rear(), 12);
    EXPECT_EQ(r->front()->score(), 1.5f);
    EXPECT_EQ(r->front()->index(), 13);
    EXPECT_EQ(r->front()->found_length(), 14);
    EXPECT_EQ(r->rear()->score(), 2.5f);
    EXPECT_EQ(r->rear()->index(), 15);
    EXPECT_EQ(r->rear()->found_length(), 16);
}

// A read with an alignment table of rows whose BedHits are given.
interfaces::ReadHolder aligned_read(const std::vector<int32_t>& bed_hits, const std::string& sam,
                                    const std::string& bed) {
    interfaces::ReadHolder read;
    // The table gets one row per entry of bed_hits. The views below write straight into it, so
    // they are filled before the table is moved into the read.
    auto table = interfaces::ReadAlignmentHelper::create_alignment_table(bed_hits.size());
    auto genome = table.view_field<char>("Genome");
    auto hits = table.view_field<int32_t>("BedHits");
    auto start = table.view_field<int32_t>("GenomeStart");
    auto direction = table.view_field<int8_t>("Direction");
    auto secondary = table.view_field<uint8_t>("IsSecondary");
    auto accuracy = table.view_field<float>("Accuracy");
    for (size_t row = 0; row < bed_hits.size(); ++row) {
        // Row 0 gets a name of 252 characters to show that a long one is not cut short; the others
        // get short ones such as "chr1".
        const std::string name = row == 0 ? std::string(252, 'g') : "chr" + std::to_string(row);
        // No terminator is copied, so a short name reads back correctly only if the bytes after it
        // in its field are zero.
        std::memcpy(&genome[row], name.data(), name.size());
        hits[row] = bed_hits[row];
        start[row] = static_cast<int32_t>(100 + row);
        direction[row] = '-';
        // 7 instead of 1 shows that a value other than zero counts as secondary.
        secondary[row] = row == 1 ? 7 : 0;
        accuracy[row] = 0.5f;
    }
    // The table is moved from here on, so neither it nor the views are used after this line.
    read.datasets[dataset::align_results].own(std::move(table));
    read.metadata.insert("alignment_sam_record", sam);
    read.metadata.insert("alignment_bed_lines", bed);
    return read;
}

const flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>>* write_alignments(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read) {
    // The rows are a vector and can't be the root of a buffer, so they are placed in an otherwise
    // empty CalledBlockData. They must be appended before that table is started, because
    // FlatBuffers does not allow one object to be built inside another.
    const auto alignments = append_alignment_results(builder, read);
    const auto* called = finish_and_verify(
            builder, vexil_ipc::CreateCalledBlockData(builder, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, alignments));
    return called->alignments();
}

TEST(AlignmentWriter, ReadWithoutAlignmentsGivesNullOffset) {
    const interfaces::ReadHolder read;
    flatbuffers::FlatBufferBuilder builder;
    // A null offset makes FlatBuffers leave the field out, so a read without alignments costs no
    // space in the enclosing table.
    EXPECT_TRUE(append_alignment_results(builder, read).IsNull());
}

TEST(AlignmentWriter, RowsTakeTheirSamAndBedLines) {
    // BED lines are dealt out in order: row 0 with 2 hits takes "bed a" and "bed b", row 1 takes
    // "bed c" and row 2 takes none. The line left over is not an error. The single SAM line goes
    // to row 0 and the later rows get empty text.
    const auto read = aligned_read({2, 1, 0}, "sam one", "bed a\nbed b\nbed c\nunused");
    flatbuffers::FlatBufferBuilder builder;
    const auto* hits = write_alignments(builder, read);
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ(hits->Get(0)->genome()->str(), std::string(252, 'g'));
    EXPECT_EQ(hits->Get(1)->genome()->str(), "chr1");
    EXPECT_EQ(hits->Get(0)->sam_record()->str(), "sam one");
    EXPECT_EQ(hits->Get(1)->sam_record()->str(), "");
    EXPECT_EQ(hits->Get(0)->bed_lines()->str(), "bed a\nbed b");
    EXPECT_EQ(hits->Get(1)->bed_lines()->str(), "bed c");
    EXPECT_EQ(hits->Get(2)->bed_lines()->str(), "");
    EXPECT_EQ(hits->Get(0)->bed_hits(), 2);
    EXPECT_EQ(hits->Get(1)->genome_start(), 101);
    EXPECT_EQ(hits->Get(1)->direction(), '-');
    EXPECT_TRUE(hits->Get(1)->is_secondary());
    EXPECT_FALSE(hits->Get(0)->is_secondary());
    EXPECT_EQ(hits->Get(2)->accuracy(), 0.5f);
}

TEST(AlignmentWriter, BedHitWithoutBedLineViolatesContract) {
    // The one row claims 2 hits. With empty text the first hit already finds no line; with the
    // second text the first hit takes "line" and the second meets the empty line, so the "next"
    // after it does not help.
    for (const std::string bed : {"", "line\n\nnext"}) {
        const auto read = aligned_read({2}, "", bed);
        flatbuffers::FlatBufferBuilder builder;
        // Has to exist before the call, since the message is logged while the violation is
        // handled. violates_contract() makes the violation throw, so the test process goes on.
        test_support::LogCapture capture;
        EXPECT_TRUE(test_support::violates_contract([&] { (void)append_alignment_results(builder, read); })) << bed;
        // The expected text includes the place and the condition of the check, so moving or
        // rewording that check in its source file means updating it here.
        EXPECT_NE(capture.text().find("Contract violation. BED hit without a corresponding BED line: " + bed +
                                      "\nipc_tools/fbbuilder_read_helper:181 \"!bed_line.empty()\""),
                  std::string::npos)
                << capture.text();
    }
}

}  // namespace
}  // namespace ipc_tools
