/*
 * Makes up basecalling results for received reads and packs them into the protocol's FlatBuffers
 * messages. call_read derives a call from the read's tag, its samples and the settings, so equal
 * input gives an equal call. append_block writes one block of that call: called_block_messages
 * runs it once per block, with a message for each, while append_called_read writes the whole call
 * into a builder that the caller finishes. For sub-reads, sub_read_range gives the range to pass
 * to call_read. The base and quality patterns are built on first use and only read afterwards.
 */
#include "test_server/fake_basecaller.h"

#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/fbbuilder_read_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace test_server {

namespace {

constexpr const char* BASES = "ACGT";
constexpr size_t MAX_GENOME_LENGTH = 252;

// Pieces are separated by single spaces, so "A C G" has 3. An empty alphabet would count as 1,
// hence callers test for it first.
size_t count_pieces(const std::string& alphabet) {
    return static_cast<size_t>(std::count(alphabet.begin(), alphabet.end(), ' ')) + 1;
}

constexpr size_t STATISTICS_SAMPLES = 256;
constexpr size_t SEQUENCE_PATTERN_LENGTH = 4096;
constexpr size_t QUALITY_PERIOD = 30;
// 0 + 1 + ... + 29: the quality offsets of one period.
constexpr uint64_t QUALITY_PERIOD_SUM = 435;

// Scrambles 64 bits with wrapping unsigned arithmetic. Each step can be undone (an addition, an
// xor with the value's own right shift, a multiplication by an odd number), so different inputs
// give different outputs.
uint64_t mix(uint64_t value) {
    value += 0x9e3779b97f4a7c15;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9;
    value = (value ^ (value >> 27)) * 0x94d049bb133111eb;
    return value ^ (value >> 31);
}

// A pattern written twice, so that any run of up to its length starts anywhere in the first copy.
std::string doubled(std::string pattern) {
    return pattern + pattern;
}

// The state starts from a constant, so the bases are the same in every run. The result has 8192
// characters: 4096 bases and their copy. Initialising the local static is thread-safe.
const std::string& sequence_pattern() {
    static const std::string pattern = [] {
        std::string bases(SEQUENCE_PATTERN_LENGTH, 'A');
        uint64_t state = 1;
        for (auto& base : bases) {
            state = mix(state);
            base = BASES[state & 3];
        }
        return doubled(std::move(bases));
    }();
    return pattern;
}

// Quality characters 38 + (7 j) mod 30, for as many whole periods as fit the sequence pattern.
const std::string& quality_pattern() {
    static const std::string pattern = [] {
        // 4096 / 30 * 30 = 4080 characters, or 136 whole periods. A cut-off period would break the
        // cycle where cut_cyclic wraps round.
        std::string qualities(SEQUENCE_PATTERN_LENGTH / QUALITY_PERIOD * QUALITY_PERIOD, ' ');
        for (size_t j = 0; j < qualities.size(); ++j) {
            // 33 is the offset of the quality characters, so the scores run from 5 to 34. 7 and 30
            // share no factor, so each score occurs once in a period.
            qualities[j] = static_cast<char>(33 + 5 + (7 * j) % QUALITY_PERIOD);
        }
        return doubled(std::move(qualities));
    }();
    return pattern;
}

// `length` characters of the doubled pattern from `start`, going round it.
std::string cut_cyclic(const std::string& pattern, size_t start, size_t length) {
    const size_t period = pattern.size() / 2;
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        // A run is at most one period and start must lie below the period, so start + run stays
        // inside the doubled text. With period 4096, start 4000 and length 5000, the first run
        // takes 4096 characters, start comes back to 4000, and the second run takes the other 904.
        const size_t run = std::min(length - text.size(), period);
        text.append(pattern, start, run);
        start = (start + run) % period;
    }
    return text;
}

// Start of piece k of n over length items.
size_t piece_start(size_t length, size_t piece, size_t pieces) {
    // Multiplying before dividing spreads the remainder: 10 items in 3 pieces start at 0, 3 and 6,
    // and piece 3 would start at 10. The end of one piece is the start of the next, so nothing is
    // lost or doubled. `pieces` must not be 0.
    return length * piece / pieces;
}

// "barcode07" for 7.
std::string barcode_name(uint32_t number) {
    char text[32];
    std::snprintf(text, sizeof(text), "barcode%02u", number);
    return text;
}

// A read holder carrying the barcoding metadata and the alignment table that the block writers
// read.
interfaces::ReadHolder results_holder(const ReceivedRead& read, const FakeCall& call, const CallSettings& settings) {
    interfaces::ReadHolder holder;
    holder.read_tag = read.read_tag;
    auto& metadata = holder.metadata;
    if (!settings.barcode_kit.empty()) {
        metadata.insert("barcode_kit", settings.barcode_kit);
        // Reads cycle through 12 barcodes by tag: tag 14 gives 14 % 12 + 1 = 3, "barcode03".
        metadata.insert("barcode_arrangement", barcode_name(read.read_tag % 12 + 1));
        metadata.insert("barcode_variant", std::string("n/a"));
        metadata.insert<float>("barcode_score", 87.5f);
        metadata.insert<int32_t>("trim_front", 40);
        metadata.insert<int32_t>("trim_rear", 35);
        metadata.insert<float>("barcode_front_score", 90.25f);
        metadata.insert<int32_t>("barcode_front_begin_index", 5);
        metadata.insert<int32_t>("barcode_front_foundseq_length", 24);
        metadata.insert<float>("barcode_rear_score", 85.5f);
        metadata.insert<int32_t>("barcode_rear_end_index", static_cast<int32_t>(call.sequence.size()) - 3);
        metadata.insert<int32_t>("barcode_rear_foundseq_length", 24);
    }
    if (settings.alignments > 0) {
        auto table = interfaces::ReadAlignmentHelper::create_alignment_table(settings.alignments);
        interfaces::AlignmentColumns<brim::data_wrappers::v2::DataTable> columns(table);
        const auto length = static_cast<int32_t>(call.sequence.size());
        std::string sam_lines;
        std::string bed_lines;
        for (size_t row = 0; row < settings.alignments; ++row) {
            const std::string contig = "test_contig_" + std::to_string(row + 1);
            // strncpy fills the rest of the 252 bytes with NULs. The contig names are far shorter
            // than that, so each one ends in a NUL.
            std::strncpy(&columns.genome[row], contig.c_str(), MAX_GENOME_LENGTH);
            const bool forward = row % 2 == 0;
            // The start depends only on tag and row: tag 1234 in row 1 gives 234 * 100 + 10 =
            // 23410.
            const int32_t start = static_cast<int32_t>(read.read_tag % 1000) * 100 + static_cast<int32_t>(row) * 10;
            columns.direction[row] = forward ? '+' : '-';
            columns.genome_start[row] = start;
            columns.genome_end[row] = start + length;
            columns.strand_start[row] = 0;
            columns.strand_end[row] = length;
            columns.num_events[row] = static_cast<int32_t>(call.moves.size());
            columns.num_insertions[row] = 1;
            columns.num_deletions[row] = 2;
            columns.num_aligned[row] = std::max(0, length - 3);
            columns.num_correct[row] = std::max(0, length - 5);
            columns.coverage[row] = 0.95f;
            columns.identity[row] = 0.97f;
            columns.accuracy[row] = 0.96f;
            columns.strand_score[row] = 100 + static_cast<int32_t>(row);
            columns.mapping_quality[row] = 60;
            columns.is_secondary[row] = row > 0 ? 1 : 0;
            columns.bed_hits[row] = settings.bed_hits ? 1 : 0;

            // SAM flags: 16 marks the reverse strand, 256 a secondary alignment. Row 0 gets 0, row
            // 1 gets 16 | 256 = 272, row 2 gets 256, in step with the direction and is_secondary
            // columns.
            const int flag = (forward ? 0 : 16) | (row > 0 ? 256 : 0);
            if (row > 0) {
                sam_lines += '\n';
            }
            // SAM positions count from 1, so start + 1 goes in here, while the table and the BED
            // lines keep the start counted from 0. Records are joined by newlines, with none after
            // the last.
            sam_lines += read.read_id + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(start + 1) +
                         "\t60\t" + std::to_string(length) + "M\t*\t0\t0\t" + call.sequence + "\t" + call.qstring;
            if (settings.bed_hits) {
                if (!bed_lines.empty()) {
                    bed_lines += '\n';
                }
                bed_lines += contig + "\t" + std::to_string(start) + "\t" + std::to_string(start + length) + "\t" +
                             read.read_id + "\t0\t" + (forward ? "+" : "-");
            }
        }
        // The table is handed over only after the loop has filled its columns.
        holder.datasets[dataset::align_results].own(std::move(table));
        // Replaces all records with the bare read id, which has none of the other SAM fields. The
        // table and the BED lines stay as they were built.
        if (settings.malformed_sam) {
            sam_lines = read.read_id;
        }
        metadata.insert("alignment_sam_record", sam_lines);
        if (!bed_lines.empty()) {
            metadata.insert("alignment_bed_lines", bed_lines);
        }
    }
    return holder;
}

struct Piece {
    size_t base_begin, base_end, move_begin, move_end;
};

// Half-open ranges of bases and moves, each cut evenly by its own length, so a block's moves need
// not match its bases. With 10 moves and 8 bases in 3 blocks, block 0 holds bases 0 to 2 but moves
// 0 to 3, which call three bases. The two agree only once all blocks are joined.
Piece piece_of(const FakeCall& call, size_t index, size_t count) {
    return {piece_start(call.sequence.size(), index, count), piece_start(call.sequence.size(), index + 1, count),
            piece_start(call.moves.size(), index, count), piece_start(call.moves.size(), index + 1, count)};
}

flatbuffers::Offset<vexil_ipc::BaseModData> append_base_mods(flatbuffers::FlatBufferBuilder& builder,
                                                             const FakeCall& call, const CallSettings& settings,
                                                             const Piece& piece, bool first) {
    // A zero offset is FlatBuffers' null, so the called block is written without the field.
    if (settings.modbase_alphabet.empty()) {
        return 0;
    }
    // The probabilities lie row by row, one row per base, so base positions are scaled by the
    // column count: with 3 columns, bases 10 to 20 are bytes 30 to 60.
    const auto probs = builder.CreateVector(call.probs.data() + piece.base_begin * call.prob_columns,
                                            (piece.base_end - piece.base_begin) * call.prob_columns);
    if (!first) {
        // Only the first block names the alphabet, long names and context; later ones carry just
        // their rows.
        return vexil_ipc::CreateBaseModData(builder, 0, 0, 0, probs);
    }
    return vexil_ipc::CreateBaseModData(builder, builder.CreateString(settings.modbase_alphabet),
                                        builder.CreateString(settings.modbase_long_names),
                                        builder.CreateString(settings.modbase_context), probs);
}

flatbuffers::Offset<vexil_ipc::ReadBlockData> append_block(flatbuffers::FlatBufferBuilder& builder,
                                                           const ReceivedRead& read, uint32_t sub_tag,
                                                           const FakeCall& call, const CallSettings& settings,
                                                           size_t index, size_t count) {
    const bool first = index == 0;
    const Piece piece = piece_of(call, index, count);
    const size_t bases = piece.base_end - piece.base_begin;
    // Strings, vectors and inner tables have to be in the builder before the table that refers to
    // them is opened, because FlatBuffers does not allow nested building. New fields have to keep
    // to this order.
    const auto sequence = builder.CreateString(call.sequence.data() + piece.base_begin, bases);
    const auto qstring = builder.CreateString(call.qstring.data() + piece.base_begin, bases);
    // Stays a null offset when moves are off, so the field is left out in first and later blocks
    // alike.
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> moves;
    if (settings.moves) {
        moves = builder.CreateVector(call.moves.data() + piece.move_begin, piece.move_end - piece.move_begin);
    }
    const auto base_mods = append_base_mods(builder, call, settings, piece, first);
    const auto strand_id = builder.CreateString(read.strand_id);

    flatbuffers::Offset<vexil_ipc::CalledBlockData> called;
    if (first) {
        const interfaces::ReadHolder holder = results_holder(read, call, settings);
        flatbuffers::Offset<vexil_ipc::BarcodeArrangementResults> barcoding;
        if (!settings.barcode_kit.empty()) {
            barcoding = ipc_tools::append_barcoding_arrangements(builder, holder);
        }
        const auto alignments = ipc_tools::append_alignment_results(builder, holder);
        const auto scaling = vexil_ipc::CreateScalingData(builder, call.median, call.med_abs_dev,
                                                          builder.CreateString("test_scaling_v1"));
        // The same lower bound of 1 as in call_read, so the stride reported is the one the call
        // was made with.
        const uint32_t stride = std::max<uint32_t>(settings.model_stride, 1);
        // The move and base counts are those of the whole call and not of this block, so a
        // receiver knows the final sizes from the first block. With moves off the move count is 0.
        called = vexil_ipc::CreateCalledBlockData(
                builder, static_cast<uint32_t>(settings.moves ? call.moves.size() : 0),
                static_cast<uint32_t>(call.sequence.size()), call.mean_qscore, call.median, call.med_abs_dev, stride,
                call.trimmed_samples, sequence, qstring, builder.CreateString("1D"), scaling, moves, base_mods,
                barcoding, alignments, builder.CreateString(settings.model_version_id),
                builder.CreateString(settings.modbase_model_version_id), settings.estimate_poly_a ? 42 : 0);
    } else {
        // Later blocks leave out the counts, scores, scaling, model names, barcoding and
        // alignments; they travel once, in block 0.
        vexil_ipc::CalledBlockDataBuilder next(builder);
        next.add_sequence(sequence);
        next.add_qstring(qstring);
        next.add_moves(moves);
        next.add_base_mods(base_mods);
        called = next.Finish();
    }

    if (!first) {
        vexil_ipc::ReadBlockDataBuilder block(builder);
        block.add_block_type(vexil_ipc::ReadBlockType_next_called_block);
        block.add_read_tag(read.read_tag);
        block.add_block_index(static_cast<uint32_t>(index));
        block.add_num_blocks(static_cast<uint32_t>(count));
        block.add_called_block(called);
        block.add_sub_tag(sub_tag);
        block.add_strand_id(strand_id);
        return block.Finish();
    }
    const auto read_id = builder.CreateString(read.read_id);
    vexil_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(vexil_ipc::ReadBlockType_first_called_block);
    block.add_read_tag(read.read_tag);
    block.add_block_index(0);
    block.add_num_blocks(static_cast<uint32_t>(count));
    block.add_duration(call.duration);
    block.add_daq_offset(read.daq_offset);
    block.add_daq_scaling(read.daq_scaling);
    block.add_read_id(read_id);
    block.add_called_block(called);
    block.add_sub_tag(sub_tag);
    block.add_strand_id(strand_id);
    block.add_start_time(read.start_time);
    block.add_num_kelburn_events(read.num_kelburn_events);
    block.add_sampling_rate(read.sampling_rate);
    return block.Finish();
}

ipc_tools::Message finish_message(flatbuffers::FlatBufferBuilder& builder, const std::string& client_uid,
                                  vexil_ipc::Content type, flatbuffers::Offset<void> content) {
    // The content must already lie in this builder. Finishing closes the buffer, so a builder
    // serves for one message only.
    const auto uid = builder.CreateString(client_uid);
    const vexil_ipc::ProtocolVersion version(ipc_tools::CURRENT_VERSION_MAJOR, ipc_tools::CURRENT_VERSION_MINOR,
                                             ipc_tools::CURRENT_VERSION_PATCH);
    vexil_ipc::FinishMessageDataBuffer(builder, vexil_ipc::CreateMessageData(builder, &version, uid, type, content));
    return ipc_tools::Message(builder);
}

}  // namespace

// A signal is held either in one run or in pieces; when `samples` is not empty it alone counts,
// here and in sample().
size_t ReceivedRead::signal_size() const {
    if (!samples.empty()) {
        return samples.size();
    }
    size_t size = 0;
    for (const auto& piece : pieces) {
        size += piece.size();
    }
    return size;
}

int16_t ReceivedRead::sample(size_t index) const {
    if (!samples.empty()) {
        return samples[index];
    }
    // Walks the pieces, taking each passed length off the index: with pieces of 100 and 50
    // samples, index 120 is sample 20 of the second. An index beyond the last piece gives 0,
    // whereas a signal in one run needs an index below its size.
    for (const auto& piece : pieces) {
        if (index < piece.size()) {
            return piece[index];
        }
        index -= piece.size();
    }
    return 0;
}

FakeCall call_read(const ReceivedRead& read, size_t first, size_t count, const CallSettings& settings) {
    FakeCall call;
    const size_t total = read.signal_size();
    const size_t stride = std::max<uint32_t>(settings.model_stride, 1);
    // `first` is limited before `count`, as total - first would otherwise wrap round. With 1000
    // samples, first 900 and count 500 leave 100; a range that starts past the end becomes empty.
    first = std::min(first, total);
    count = std::min(count, total - first);
    const auto sample = [&](size_t index) { return read.sample(first + index); };
    // A range shorter than one stride still gets one step, so any sample at all yields at least
    // one base.
    const size_t steps = count == 0 ? 0 : std::max<size_t>(count / stride, 1);
    call.duration = static_cast<uint32_t>(count);
    call.trimmed_samples = static_cast<uint32_t>(std::min(count, 2 * stride));
    // An empty range ends here with only duration and trimmed samples set, both 0. The code below
    // divides by the number of picked samples and reads sample count - 1, so it needs at least
    // one.
    if (steps == 0) {
        return call;
    }

    // Statistics of a few hundred samples spread over the range.
    const size_t picked = std::min(count, STATISTICS_SAMPLES);
    // Spreads the picks evenly: with 1000 samples, pick 1 is sample 3 and pick 255 is sample 996.
    // Ranges of up to 256 samples use each sample once.
    const auto pick = [&](size_t k) { return static_cast<int64_t>(sample(k * count / picked)); };
    int64_t sum = 0;
    for (size_t k = 0; k < picked; ++k) {
        sum += pick(k);
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(picked);
    const auto centre = std::llround(mean);
    int64_t deviation = 0;
    for (size_t k = 0; k < picked; ++k) {
        deviation += std::llabs(pick(k) - centre);
    }
    // The median field receives the mean of the picked samples, and med_abs_dev their mean
    // absolute distance from that mean rounded to an integer.
    call.median = static_cast<float>(mean);
    call.med_abs_dev = static_cast<float>(static_cast<double>(deviation) / static_cast<double>(picked));

    // Every fourth step stays, the others call a base.
    call.moves.resize(steps);
    for (size_t step = 0; step < steps; ++step) {
        call.moves[step] = step % 4 == 3 ? 0 : 1;
    }
    // Equals the number of ones in moves, which keeps sequence and moves consistent: 10 steps have
    // zeros at 3 and 7, so 10 - 10 / 4 = 8 bases.
    const size_t bases = steps - steps / 4;

    // The bases are cut from a fixed pattern at a place the read picks; base b has the quality
    // 5 + (7 b + read tag) mod 30, a pattern of period 30 (13 is the inverse of 7 modulo 30).
    const uint64_t seed = mix(read.read_tag ^ (static_cast<uint64_t>(static_cast<uint16_t>(sample(0))) << 16) ^
                              (static_cast<uint64_t>(static_cast<uint16_t>(sample(count / 2))) << 32) ^
                              (static_cast<uint64_t>(static_cast<uint16_t>(sample(count - 1))) << 48) ^ count);
    // The seed takes in the tag, the count and the first, middle and last sample, so sub-reads of
    // one read usually differ. The casts through uint16_t keep a negative sample from setting all
    // the higher bits.
    call.sequence = cut_cyclic(sequence_pattern(), seed % (sequence_pattern().size() / 2), bases);
    // Moving the start by 13 * tag adds 7 * 13 * tag = 91 * tag, which is the tag modulo 30. For
    // tag 2 the shift is 26, and 7 * 26 = 182 leaves 2, so the first score is 7.
    const size_t shift = (13 * (read.read_tag % QUALITY_PERIOD)) % QUALITY_PERIOD;
    call.qstring = cut_cyclic(quality_pattern(), shift, bases);
    // Adds 5 per base and 435 for each whole period, wherever it starts; the loop adds the offsets
    // of the remainder. For tag 0 and 31 bases that is 155 + 435 + 0 = 590, a mean of about 19.03.
    uint64_t quality_total = 5 * bases + QUALITY_PERIOD_SUM * (bases / QUALITY_PERIOD);
    for (size_t j = 0; j < bases % QUALITY_PERIOD; ++j) {
        quality_total += (7 * (j + shift)) % QUALITY_PERIOD;
    }
    // The plain average of the scores, not one taken over error probabilities. `bases` is at least
    // 1 here.
    call.mean_qscore = static_cast<float>(static_cast<double>(quality_total) / static_cast<double>(bases));

    if (!settings.modbase_alphabet.empty()) {
        call.prob_columns = count_pieces(settings.modbase_alphabet);
        call.probs.resize(bases * call.prob_columns);
        for (size_t row = 0; row < bases; ++row) {
            for (size_t column = 0; column < call.prob_columns; ++column) {
                // Only the low 8 bits are kept: row 10, column 1 and tag 0 give 310 + 17 = 327,
                // stored as 71.
                call.probs[row * call.prob_columns + column] =
                        static_cast<uint8_t>((row * 31 + column * 17 + read.read_tag) & 0xff);
            }
        }
    }
    return call;
}

// Tag 0 stands for the whole read, and so does every tag when there is at most one part. Otherwise
// the parts include that whole read, and tags 1 to parts - 1 share the signal among them.
void sub_read_range(const ReceivedRead& read, size_t sub_tag, size_t parts, size_t& first, size_t& count) {
    const size_t total = read.signal_size();
    if (sub_tag == 0 || parts <= 1) {
        first = 0;
        count = total;
        return;
    }
    const size_t slices = parts - 1;
    // With 1000 samples and 4 parts there are 3 slices: tag 1 gets 0 to 333, tag 2 gets 333 to
    // 666, tag 3 gets 666 to 1000. A tag above the slice count starts past the end, which
    // call_read turns into an empty call.
    first = piece_start(total, sub_tag - 1, slices);
    count = piece_start(total, sub_tag, slices) - first;
}

std::vector<ipc_tools::Message> called_block_messages(const ReceivedRead& read, uint32_t sub_tag,
                                                      const FakeCall& call, const CallSettings& settings,
                                                      size_t blocks, const std::string& client_uid) {
    // A request for 0 blocks still gives one message, and piece_start never divides by 0. With
    // more blocks than bases some blocks are empty.
    blocks = std::max<size_t>(blocks, 1);
    std::vector<ipc_tools::Message> messages;
    messages.reserve(blocks);
    for (size_t index = 0; index < blocks; ++index) {
        // A fresh builder per block, since finish_message closes it. The size is only a starting
        // estimate; the builder grows when a block needs more.
        flatbuffers::FlatBufferBuilder builder(1024 + 4 * call.sequence.size() / blocks);
        const auto block = append_block(builder, read, sub_tag, call, settings, index, blocks);
        messages.push_back(finish_message(builder, client_uid, vexil_ipc::Content_ReadBlockData, block.Union()));
    }
    return messages;
}

flatbuffers::Offset<vexil_ipc::ReadBlockData> append_called_read(flatbuffers::FlatBufferBuilder& builder,
                                                                 const ReceivedRead& read, uint32_t sub_tag,
                                                                 const FakeCall& call, const CallSettings& settings) {
    // Block 0 of 1 is a first block that holds the complete call. The message is not finished
    // here, so the caller can append several reads to one builder, but must not have a table open
    // when it calls.
    return append_block(builder, read, sub_tag, call, settings, 0, 1);
}

}  // namespace test_server
