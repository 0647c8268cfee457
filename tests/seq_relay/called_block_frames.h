/*
 * Turns plain structs of values into FlatBuffers tables through one function, append_called_block,
 * which both frame builders share. It writes into a builder the caller owns and returns the
 * block's offset, which has meaning only within that builder; the caller then finishes the buffer.
 * The struct defaults describe one consistent read of five bases and 1000 samples, so a test
 * changes just the fields it is about. Values are written as given, without checks between them,
 * so contradictory replies can be built.
 */
#pragma once
// Test helper: called blocks built field by field, as tables to rebuild a read from and as whole
// reply frames the test server hands out in place of its own, so that tests can give the client
// results the server never makes (a zero duration, probabilities that do not fill their matrix,
// a batch listing a read twice, a block without its results).

#include "ipc_tools/vexil_ipc_generated.h"
#include "reply_frames.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// One alignment row. End position, mapping quality and coverage cannot be set here, because
// append_called_block fills them itself: genome_start + 50, 55 and 0.5.
struct AlignmentFields {
    std::optional<std::string> genome = std::string("contig_7");
    std::optional<std::string> sam_record;
    std::optional<std::string> bed_lines;
    int32_t bed_hits = 0;
    int8_t direction = '+';
    int32_t genome_start = 100;
    int32_t strand_score = 60;
    bool is_secondary = false;
};

// The default alphabet "A C" means two columns, so the five default bases need ten values in
// `probs`. It starts empty, so a test that wants an accepted block has to fill it or announce no
// bases.
struct BaseModFields {
    std::optional<std::string> alphabet = std::string("A C");
    std::optional<std::string> long_names = std::string("6mA 5mC");
    std::optional<std::string> context = std::string("_:XG:_:_");
    std::vector<uint8_t> probs;
};

// A first called block of one read; "called" false leaves out the CalledBlockData.
struct CalledBlockFields {
    uint32_t read_tag = 1;
    uint32_t sub_tag = 0;
    // Counts the first block too: with 3, two further blocks follow.
    uint32_t num_blocks = 1;
    uint32_t duration = 1000;
    std::optional<std::string> strand_id = std::string("strand-1");
    bool called = true;
    std::optional<std::string> sequence = std::string("ACGTA");
    std::optional<std::string> qstring = std::string("+,-./");
    std::optional<std::vector<uint8_t>> moves;
    // The moves the block announces; the count of `moves` when unset.
    std::optional<uint32_t> num_moves;
    // Announced for the whole read and independent of the length of `sequence`: a read split into
    // three blocks can give 6 here while its first block holds two letters.
    uint32_t sequence_length = 5;
    uint32_t model_stride = 5;
    uint32_t trimmed_samples = 10;
    std::optional<BaseModFields> base_mods;
    std::optional<std::vector<AlignmentFields>> alignments;
    bool barcoding = false;
};

// Strings, vectors and child tables are created before the builder of the table that refers to
// them, since FlatBuffers cannot create another object while a table is open. Moving a create call
// below a table builder trips its nesting assertion.
inline flatbuffers::Offset<vexil_ipc::ReadBlockData> append_called_block(flatbuffers::FlatBufferBuilder& builder,
                                                                         const CalledBlockFields& fields,
                                                                         bool first = true) {
    // A default offset is null, and adding a null offset writes no field; this is how `called` =
    // false leaves the results out.
    flatbuffers::Offset<vexil_ipc::CalledBlockData> called;
    if (fields.called) {
        const auto sequence = optional_string(builder, fields.sequence);
        const auto qstring = optional_string(builder, fields.qstring);
        // An unset optional leaves the vector out, while a set but empty one is written with
        // length zero, so tests can send both forms.
        const auto moves = fields.moves ? builder.CreateVector(*fields.moves) : 0;
        flatbuffers::Offset<vexil_ipc::BaseModData> base_mods;
        if (fields.base_mods) {
            const auto& mods = *fields.base_mods;
            base_mods = vexil_ipc::CreateBaseModData(builder, optional_string(builder, mods.alphabet),
                                                     optional_string(builder, mods.long_names),
                                                     optional_string(builder, mods.context),
                                                     builder.CreateVector(mods.probs));
        }
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>>> alignments;
        if (fields.alignments) {
            std::vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>> hits;
            for (const auto& hit : *fields.alignments) {
                const auto genome = optional_string(builder, hit.genome);
                const auto sam = optional_string(builder, hit.sam_record);
                const auto bed = optional_string(builder, hit.bed_lines);
                vexil_ipc::AlignmentResultsBuilder entry(builder);
                entry.add_genome(genome);
                entry.add_sam_record(sam);
                entry.add_bed_lines(bed);
                entry.add_bed_hits(hit.bed_hits);
                entry.add_direction(hit.direction);
                entry.add_genome_start(hit.genome_start);
                entry.add_genome_end(hit.genome_start + 50);
                entry.add_strand_score(hit.strand_score);
                entry.add_mapping_quality(55);
                entry.add_coverage(0.5f);
                entry.add_is_secondary(hit.is_secondary);
                hits.push_back(entry.Finish());
            }
            alignments = builder.CreateVector(hits);
        }
        flatbuffers::Offset<vexil_ipc::BarcodeArrangementResults> barcoding;
        if (fields.barcoding) {
            const auto front = vexil_ipc::CreateBarcodeResultsDirect(builder, "", 91.5f, 3, 24);
            const auto rear = vexil_ipc::CreateBarcodeResultsDirect(builder, "", 84.25f, 990, 23);
            barcoding = vexil_ipc::CreateBarcodeArrangementResultsDirect(builder, 40, 35, "barcode05", "kit_24_dual",
                                                                         "var1", 88.0f, front, rear);
        }
        const auto scaling = first ? vexil_ipc::CreateScalingDataDirect(builder, 2.5f, 0.75f, "scale_v2") : 0;
        vexil_ipc::CalledBlockDataBuilder block(builder);
        block.add_sequence(sequence);
        block.add_qstring(qstring);
        block.add_moves(moves);
        block.add_base_mods(base_mods);
        // Further blocks carry only the pieces to be joined: sequence, qstring, moves and base
        // modifications. What this branch writes describes the whole read, so setting it for a
        // further block changes nothing that is sent.
        if (first) {
            block.add_scaling(scaling);
            const auto moves_given = fields.moves ? static_cast<uint32_t>(fields.moves->size()) : 0;
            // Five moves with num_moves unset announce 5; with num_moves at 4000000000 the same
            // five moves go out under that count.
            block.add_num_moves(fields.num_moves.value_or(moves_given));
            block.add_sequence_length(fields.sequence_length);
            block.add_model_stride(fields.model_stride);
            block.add_trimmed_samples(fields.trimmed_samples);
            block.add_mean_qscore(12.5f);
            block.add_alignments(alignments);
            block.add_barcoding(barcoding);
        }
        called = block.Finish();
    }
    const auto strand_id = optional_string(builder, fields.strand_id);
    vexil_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(first ? vexil_ipc::ReadBlockType_first_called_block
                               : vexil_ipc::ReadBlockType_next_called_block);
    block.add_read_tag(fields.read_tag);
    block.add_sub_tag(fields.sub_tag);
    block.add_num_blocks(fields.num_blocks);
    block.add_duration(fields.duration);
    block.add_strand_id(strand_id);
    block.add_called_block(called);
    return block.Finish();
}

// A RETURN_FIRST_CALLED_BLOCK frame, or RETURN_NEXT_CALLED_BLOCK when not first.
inline std::string called_block_frame(const CalledBlockFields& fields, bool first = true) {
    flatbuffers::FlatBufferBuilder builder;
    const auto block = append_called_block(builder, fields, first);
    // Union() drops the table's type, so the content value beside it has to name the same table.
    return finish_frame(builder, vexil_ipc::Content_ReadBlockData, block.Union());
}

// A RETURN_COMPLETED_BATCH frame; without reads the vector is left out.
inline std::string completed_batch_frame(const std::optional<std::vector<CalledBlockFields>>& reads) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::ReadBlockData>>> vector;
    if (reads) {
        std::vector<flatbuffers::Offset<vexil_ipc::ReadBlockData>> blocks;
        for (const auto& read : *reads) {
            // Blocks are appended as first blocks, in the order given and without comparing their
            // tags, so two equal entries make two tables for the same read.
            blocks.push_back(append_called_block(builder, read));
        }
        vector = builder.CreateVector(blocks);
    }
    const auto batch = vexil_ipc::CreateReadBatchData(builder, vexil_ipc::ReadBatchType_completed_batch, vector);
    return finish_frame(builder, vexil_ipc::Content_ReadBatchData, batch.Union());
}

}  // namespace test_support
