/*
 * Feeds hand-built block tables to CalledReadReconstruction and compares the metadata and data
 * sets that end up in a ReadHolder. The order of calls is read_first_block, append_block for each
 * further block, finish, then merge_into, the only step that is given the read; reset makes the
 * object ready for another reply. Single-block tests go through the rebuild helper, while tests of
 * joined blocks or reuse make the calls themselves. They cover derived values, optional parts,
 * refusals with their exact messages, limits on announced sizes, and leftovers from earlier
 * replies.
 */
#include "seq_relay/called_read_reconstruction.h"

#include "called_block_frames.h"
#include "read_contents.h"
#include "data_wrappers/metadata.h"
#include "interfaces/read_alignment.h"
#include "test_server/test_reads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

namespace seq_relay {
namespace {

using interfaces::ReadHolder;
using test_support::bytes_of;
using test_support::dataset_keys;
using test_support::metadata_of;
using test_support::text_of;
using test_support::AlignmentFields;
using test_support::BaseModFields;
using test_support::CalledBlockFields;

// One block table in a buffer of its own, alive as long as the object.
class BuiltBlock {
public:
    // The buffer is finished with the ReadBlockData itself as root, without the frame around it,
    // which is why block() can ask GetRoot for that type directly.
    explicit BuiltBlock(const CalledBlockFields& fields, bool first = true) {
        m_builder.Finish(test_support::append_called_block(m_builder, fields, first));
    }
    // The reference points into m_builder's buffer. Several tests pass the block of a temporary,
    // which is gone when the statement ends, so the reconstruction has to copy whatever it needs
    // later and may not keep pointers into the table.
    const vexil_ipc::ReadBlockData& block() const {
        return *flatbuffers::GetRoot<vexil_ipc::ReadBlockData>(m_builder.GetBufferPointer());
    }

private:
    flatbuffers::FlatBufferBuilder m_builder;
};

// The read as the client submitted it: raw signal and the caller's metadata.
ReadHolder submitted_read() {
    return test_server::make_raw_read(1, 1000);
}

// The 1000-sample reads of these tests, sent in one raw block, and the blocks a reply may have.
constexpr uint64_t SAMPLES = 1000;
constexpr size_t BLOCK_SIZE = 256000;
// Comes to 16: 1000 samples fit in one raw block of 256000, and a raw block allows 16 result
// blocks.
const uint64_t MAX_BLOCKS = max_result_blocks(SAMPLES, BLOCK_SIZE);

// Rebuilds a single-block read and merges it into `read`; the reconstruction's error,
// {no_error, ""} on success.
ErrorState rebuild(const CalledBlockFields& fields, ReadHolder& read,
                   CalledReadReconstruction&& reconstruction = CalledReadReconstruction()) {
    const BuiltBlock first(fields);
    // The short circuit keeps finish() from running after a refused first block, so error()
    // reports the step that failed. Returning here also skips merge_into, so `read` stays as it
    // was passed.
    if (!reconstruction.read_first_block(first.block(), SAMPLES, BLOCK_SIZE) || !reconstruction.finish()) {
        return reconstruction.error();
    }
    reconstruction.merge_into(read);
    return {};
}

// Uses the default block, without moves, base modifications, alignments or barcoding, to fix what
// a plain read receives and what it must not receive.
TEST(CalledReadReconstruction, FirstBlockGivesMetadataAndSequenceDatasets) {
    ReadHolder read = submitted_read();
    ASSERT_EQ(rebuild(CalledBlockFields{}, read), ErrorState{});

    // Derived values: trimmed_duration is 1000 - 10 = 990, num_events is 1000 / 5 = 200 and
    // trimmed_events is 990 / 5 = 198. Keys for which the block sets nothing, such as median or
    // basecall_type, must still exist, with zero or empty text.
    const std::map<std::string, std::string> expected = {
            {"strand_id", "strand-1"},      {"is_duplex_parent", "0"},    {"duration", "1000"},
            {"start_time", "0"},            {"num_kelburn_events", "0"},  {"basecall_type", ""},
            {"model_version_id", ""},       {"modbase_model_version_id", ""},
            {"mean_qscore", "12.500000"},   {"model_stride", "5"},        {"median", "0.000000"},
            {"med_abs_dev", "0.000000"},    {"trimmed_samples", "10"},    {"poly_tail_length", "0"},
            {"trimmed_duration", "990"},    {"num_events", "200"},        {"trimmed_events", "198"},
            {"sequence_length", "5"},       {"scaling_median", "2.500000"},
            {"scaling_med_abs_dev", "0.750000"}, {"scaling_version", "scale_v2"},
            {"base_mod_alphabet", ""},      {"base_mod_long_names", ""},
    };
    for (const auto& [key, value] : expected) {
        // Asserted first, so a missing key stops the test with its name before its value is asked
        // for.
        ASSERT_TRUE(read.metadata.exists(key)) << key;
        EXPECT_EQ(read.metadata.get_as_string(key), value) << key;
    }
    // The text form hides the stored type, as 1000 looks the same from a 32-bit and a 64-bit
    // integer, so the types are checked on their own.
    EXPECT_EQ(std::type_index(read.metadata.check_type("duration")), std::type_index(typeid(uint64_t)));
    EXPECT_EQ(std::type_index(read.metadata.check_type("poly_tail_length")), std::type_index(typeid(int32_t)));
    EXPECT_EQ(std::type_index(read.metadata.check_type("is_duplex_parent")), std::type_index(typeid(bool)));
    EXPECT_EQ(std::type_index(read.metadata.check_type("mean_qscore")), std::type_index(typeid(float)));
    // Keys of optional parts must be missing, not empty. Base modifications are split here:
    // without them the alphabet and long names exist as empty text, but the context does not
    // exist.
    for (const char* absent : {"base_mod_context", "alignment_sam_record", "alignment_bed_lines", "barcode_kit",
                               "alignment_genome", "duplex_strand_1"}) {
        EXPECT_FALSE(read.metadata.exists(absent)) << absent;
    }
    // The caller's own keys stay.
    EXPECT_EQ(read.metadata.get_as_string("read_id"), "read-1");

    // The whole list is compared, so a movement, probability or alignment data set made from
    // nothing would fail here too.
    EXPECT_EQ(dataset_keys(read), (std::vector<dataset>{dataset::raw_data, dataset::sequence, dataset::qstring}));
    EXPECT_EQ(text_of(read, dataset::sequence), "ACGTA");
    EXPECT_EQ(text_of(read, dataset::qstring), "+,-./");
}

TEST(CalledReadReconstruction, EventCountsFollowTheModelStride) {
    struct Case {
        uint32_t stride;
        uint32_t trimmed;
        std::string num_events, trimmed_events, trimmed_duration;
    };
    // Division rounds down, so 1000 / 3 gives 333. A stride of 0 gives zero events instead of a
    // division by zero and leaves trimmed_duration at 990. Trimming all 1000 samples is still
    // accepted and leaves nothing after the trim; one sample more is refused, as a later test
    // shows.
    const std::vector<Case> cases = {
            {5, 10, "200", "198", "990"},
            {0, 10, "0", "0", "990"},
            {3, 0, "333", "333", "1000"},
            {5, 1000, "200", "0", "0"},
    };
    for (const auto& c : cases) {
        ReadHolder read = submitted_read();
        CalledBlockFields fields;
        fields.model_stride = c.stride;
        fields.trimmed_samples = c.trimmed;
        ASSERT_EQ(rebuild(fields, read), ErrorState{});
        EXPECT_EQ(read.metadata.get_as_string("num_events"), c.num_events) << c.stride;
        EXPECT_EQ(read.metadata.get_as_string("trimmed_events"), c.trimmed_events) << c.stride;
        EXPECT_EQ(read.metadata.get_as_string("trimmed_duration"), c.trimmed_duration) << c.stride;
    }
}

// The expected values are the constants in append_called_block. The front barcode's index comes
// out as a begin index and the rear one's as an end index. The scores 88, 91.5 and 84.25 are exact
// in binary, so their six-decimal texts do not depend on rounding.
TEST(CalledReadReconstruction, BarcodingGivesItsTwelveKeys) {
    ReadHolder read = submitted_read();
    CalledBlockFields fields;
    fields.barcoding = true;
    ASSERT_EQ(rebuild(fields, read), ErrorState{});
    const std::map<std::string, std::string> expected = {
            {"trim_front", "40"},
            {"trim_rear", "35"},
            {"barcode_score", "88.000000"},
            {"barcode_kit", "kit_24_dual"},
            {"barcode_arrangement", "barcode05"},
            {"barcode_variant", "var1"},
            {"barcode_front_score", "91.500000"},
            {"barcode_front_begin_index", "3"},
            {"barcode_front_foundseq_length", "24"},
            {"barcode_rear_score", "84.250000"},
            {"barcode_rear_end_index", "990"},
            {"barcode_rear_foundseq_length", "23"},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(read.metadata.exists(key)) << key;
        EXPECT_EQ(read.metadata.get_as_string(key), value) << key;
    }
}

TEST(CalledReadReconstruction, ProbabilityColumnsComeFromTheAlphabet) {
    struct Case {
        std::string alphabet;
        size_t columns;
    };
    // The column count is the number of spaces plus one, and empty pieces count: "A  C" has two
    // spaces and gives 3, and an empty alphabet still gives 1.
    const std::vector<Case> cases = {{"A C", 2}, {"", 1}, {"A  C", 3}, {"m", 1}};
    for (const auto& c : cases) {
        ReadHolder read = submitted_read();
        CalledBlockFields fields;
        BaseModFields mods;
        mods.alphabet = c.alphabet;
        // Rising values, 0 to 9 for two columns, make a lost or reordered byte visible in the
        // comparison below.
        for (size_t i = 0; i < fields.sequence_length * c.columns; ++i) {
            mods.probs.push_back(static_cast<uint8_t>(i));
        }
        fields.base_mods = mods;
        ASSERT_EQ(rebuild(fields, read), ErrorState{}) << c.alphabet;
        const auto& probs = read.datasets.at(dataset::base_mod_probs);
        EXPECT_EQ(probs.rows, 5u) << c.alphabet;
        EXPECT_EQ(probs.cols, c.columns) << c.alphabet;
        EXPECT_EQ(probs.count, 5 * c.columns) << c.alphabet;
        EXPECT_EQ(bytes_of(read, dataset::base_mod_probs), mods.probs);
        EXPECT_EQ(read.metadata.get_as_string("base_mod_alphabet"), c.alphabet);
        EXPECT_EQ(read.metadata.get_as_string("base_mod_long_names"), "6mA 5mC");
        EXPECT_EQ(read.metadata.get_as_string("base_mod_context"), "_:XG:_:_");
    }
}

TEST(CalledReadReconstruction, ProbabilitiesThatDoNotFillTheMatrixAreABadReply) {
    // Five bases by two columns need 10 values. One too few and one too many are refused, and so
    // is 20, which would divide evenly into rows: the count has to match exactly, not just be a
    // multiple.
    for (const size_t count : {9u, 11u, 20u}) {
        ReadHolder read = submitted_read();
        CalledBlockFields fields;
        BaseModFields mods;
        mods.probs.assign(count, 7);
        fields.base_mods = mods;  // "A C": 5 bases by 2 columns
        const ErrorState error = rebuild(fields, read);
        EXPECT_EQ(error.error, ConnectionError::bad_reply) << count;
        EXPECT_EQ(error.message, "Base modification probabilities of read 1 hold " + std::to_string(count) +
                                         " values, not 5 bases by 2 columns");
        // Nothing is stored from a rejected read.
        EXPECT_EQ(dataset_keys(read), std::vector<dataset>{dataset::raw_data});
    }
}

TEST(CalledReadReconstruction, AlignmentsGiveTheTableWithItsSamAndBedText) {
    ReadHolder read = submitted_read();
    CalledBlockFields fields;
    // Three rows that start from the defaults: contig_7, direction '+', start 100. The lines below
    // change only what tells them apart.
    fields.alignments = std::vector<AlignmentFields>(3);
    auto& hits = *fields.alignments;
    hits[0].sam_record = "first\tline";
    hits[0].bed_lines = "bed one";
    hits[0].bed_hits = 1;
    // The middle row has empty SAM and BED text and no BED hits, to show that the two joined texts
    // treat such a row differently.
    hits[1].sam_record = "";
    hits[1].bed_lines = "";
    hits[1].genome = "contig_8";
    hits[1].direction = '-';
    hits[1].is_secondary = true;
    hits[2].sam_record = "third\tline";
    hits[2].bed_lines = "bed three";
    hits[2].bed_hits = 1;
    ASSERT_EQ(rebuild(fields, read), ErrorState{});

    // SAM text keeps one line per row, so the empty middle row leaves two newlines in succession
    // and line numbers still match row numbers. BED text drops that row and joins the other two
    // directly.
    EXPECT_EQ(read.metadata.get_as_string("alignment_sam_record"), "first\tline\n\nthird\tline");
    EXPECT_EQ(read.metadata.get_as_string("alignment_bed_lines"), "bed one\nbed three");
    // The helper's keys come from the first row.
    EXPECT_EQ(read.metadata.get_as_string("alignment_genome"), "contig_7");
    EXPECT_EQ(read.metadata.get_as_string("alignment_direction"), "+");
    EXPECT_EQ(read.metadata.get_as_string("alignment_num_secondary_alignments"), "1");

    // The table is rebuilt from what the merge stored in the read, which checks that the stored
    // form can be read back by the helper and not only that keys exist.
    const auto table = interfaces::ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    ASSERT_EQ(table.num_rows, 3u);
    // Index 1 steps by a whole row, not by one character, so its address is the start of the
    // second row's name.
    EXPECT_STREQ(&table.view_field<char>("Genome")[1], "contig_8");
    EXPECT_EQ(table.view_field<int8_t>("Direction")[1], '-');
    // Start 100 plus the 50 that append_called_block adds.
    EXPECT_EQ(table.view_field<int32_t>("GenomeEnd")[0], 150);
    EXPECT_EQ(table.view_field<int32_t>("BedHits")[2], 1);
    EXPECT_EQ(table.view_field<int32_t>("MappingQuality")[2], 55);
    EXPECT_EQ(table.view_field<uint8_t>("IsSecondary")[1], 1);
    EXPECT_FLOAT_EQ(table.view_field<float>("Coverage")[0], 0.5f);
}

// Tests both sides of the limit. The size of 253 in the message is one more than the longest name
// accepted: 252 characters pass and 253 are refused.
TEST(CalledReadReconstruction, GenomeNamesAreLimitedTo252Characters) {
    ReadHolder accepted = submitted_read();
    CalledBlockFields fields;
    fields.alignments = std::vector<AlignmentFields>(1);
    fields.alignments->front().genome = std::string(252, 'g');
    ASSERT_EQ(rebuild(fields, accepted), ErrorState{});
    EXPECT_EQ(accepted.metadata.get_as_string("alignment_genome"), std::string(252, 'g'));

    ReadHolder refused = submitted_read();
    const std::string long_name(253, 'g');
    fields.alignments->front().genome = long_name;
    EXPECT_EQ(rebuild(fields, refused),
              (ErrorState{ConnectionError::bad_reply,
                          "Alignment genome name " + long_name + " exceeds maximum allowed size of 253"}));
    EXPECT_FALSE(refused.datasets.contains(dataset::align_results));
}

// Vectors that are present but empty must act like absent ones: no movement or alignment data set,
// and no alignment texts.
TEST(CalledReadReconstruction, EmptyAlignmentsOrMovesAddNothing) {
    ReadHolder read = submitted_read();
    CalledBlockFields fields;
    fields.alignments = std::vector<AlignmentFields>{};
    fields.moves = std::vector<uint8_t>{};
    ASSERT_EQ(rebuild(fields, read), ErrorState{});
    EXPECT_EQ(dataset_keys(read), (std::vector<dataset>{dataset::raw_data, dataset::sequence, dataset::qstring}));
    EXPECT_FALSE(read.metadata.exists("alignment_sam_record"));
    EXPECT_FALSE(read.metadata.exists("alignment_bed_lines"));
}

TEST(CalledReadReconstruction, FurtherBlocksAreJoinedInOrder) {
    CalledBlockFields first;
    first.num_blocks = 3;
    first.sequence = "AC";
    first.qstring = "+,";
    first.moves = std::vector<uint8_t>{1, 0};
    // The length of the joined read, not of this block. With two columns it calls for 6 * 2 = 12
    // probabilities, and each of the three blocks brings four.
    first.sequence_length = 6;
    first.base_mods = BaseModFields{std::string("A C"), std::string("x"), std::string("y"), {1, 2, 3, 4}};
    CalledBlockFields second = first;
    second.sequence = "GT";
    second.qstring = "-.";
    second.moves = std::vector<uint8_t>{1, 1};
    second.base_mods->probs = {5, 6, 7, 8};
    CalledBlockFields third = second;
    third.sequence = "TA";
    third.qstring = "/0";
    third.moves = std::vector<uint8_t>{0, 1};
    third.base_mods->probs = {9, 10, 11, 12};

    ReadHolder read = submitted_read();
    CalledReadReconstruction reconstruction;
    // Accepted although only 4 of the 12 probabilities are here, so the matrix cannot be judged on
    // the first block; it has to be checked once the pieces are together.
    ASSERT_TRUE(reconstruction.read_first_block(BuiltBlock(first).block(), SAMPLES, BLOCK_SIZE));
    // Tells the caller how many blocks to expect in total; 3 means two calls of append_block
    // before finish.
    EXPECT_EQ(reconstruction.num_blocks(), 3u);
    EXPECT_EQ(reconstruction.strand_id(), "strand-1");
    ASSERT_TRUE(reconstruction.append_block(BuiltBlock(second, false).block()));
    ASSERT_TRUE(reconstruction.append_block(BuiltBlock(third, false).block()));
    ASSERT_TRUE(reconstruction.finish());
    // Nothing reaches the read before the merge.
    EXPECT_EQ(dataset_keys(read), std::vector<dataset>{dataset::raw_data});
    reconstruction.merge_into(read);

    EXPECT_EQ(text_of(read, dataset::sequence), "ACGTTA");
    EXPECT_EQ(text_of(read, dataset::qstring), "+,-./0");
    EXPECT_EQ(bytes_of(read, dataset::movement), (std::vector<uint8_t>{1, 0, 1, 1, 0, 1}));
    EXPECT_EQ(bytes_of(read, dataset::base_mod_probs), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(read.datasets.at(dataset::base_mod_probs).rows, 6u);
}

// The first reply fills the optional parts, the second has none of them, so whatever the second
// merge fails to remove shows up as a difference.
TEST(CalledReadReconstruction, ResultsOfAnEarlierReplyAreReplaced) {
    // A read passed again after it came back: the new reply's results, none of the old ones.
    ReadHolder read = submitted_read();
    CalledBlockFields earlier;
    earlier.sequence = "TTTT";
    earlier.qstring = "####";
    earlier.moves = std::vector<uint8_t>{1, 1};
    earlier.barcoding = true;
    earlier.alignments = std::vector<AlignmentFields>(1);
    earlier.alignments->front().sam_record = "old\tline";
    earlier.base_mods = BaseModFields{std::string("A C"), std::string("x"), std::string("y"), {}};
    // Five announced bases by two columns make ten values. The matrix follows sequence_length, not
    // the four letters in `sequence`; with another count the first rebuild would be refused.
    earlier.base_mods->probs.assign(earlier.sequence_length * 2, 3);
    ASSERT_EQ(rebuild(earlier, read), ErrorState{});
    // Not a result key, so replacing the old results has to leave it in place.
    read.metadata.insert("caller_note", std::string("kept"));

    ASSERT_EQ(rebuild(CalledBlockFields{}, read), ErrorState{});
    ReadHolder fresh = submitted_read();
    ASSERT_EQ(rebuild(CalledBlockFields{}, fresh), ErrorState{});
    fresh.metadata.insert("caller_note", std::string("kept"));
    // Comparing with a read that saw only the second reply catches a leftover key without having
    // to list the result keys here.
    EXPECT_EQ(metadata_of(read), metadata_of(fresh));
    EXPECT_EQ(dataset_keys(read), (std::vector<dataset>{dataset::raw_data, dataset::sequence, dataset::qstring}));
    EXPECT_EQ(text_of(read, dataset::sequence), "ACGTA");
    EXPECT_EQ(text_of(read, dataset::qstring), "+,-./");
}

// Each case differs from an accepted block in a single respect, apart from a strand id in the
// first. Code and message are both compared, so rewording an error means changing this table as
// well.
TEST(CalledReadReconstruction, FailedReplyLeavesTheReadAsPassed) {
    struct Case {
        const char* name;
        CalledBlockFields fields;
        ErrorState expected;
    };
    CalledBlockFields zero_duration;
    // Reported as `failed` with a message about missing metadata, unlike the other cases here,
    // which are bad_reply.
    zero_duration.duration = 0;
    zero_duration.strand_id = "strand-x";
    CalledBlockFields over_trimmed;
    // One more than the duration of 1000; subtracting it unsigned would wrap around to a huge
    // trimmed duration.
    over_trimmed.trimmed_samples = 1001;
    CalledBlockFields too_many_blocks;
    // 16 + 1 = 17, the smallest count that is refused.
    too_many_blocks.num_blocks = static_cast<uint32_t>(MAX_BLOCKS + 1);
    CalledBlockFields long_genome;
    long_genome.alignments = std::vector<AlignmentFields>(1);
    long_genome.alignments->front().genome = std::string(253, 'g');
    CalledBlockFields short_probs;
    short_probs.base_mods = BaseModFields{};
    short_probs.base_mods->probs = {1, 2, 3};
    const std::vector<Case> cases = {
            {"zero duration", zero_duration,
             {ConnectionError::failed, "Duration metadata missing for submitted read: 1"}},
            {"more trimmed samples than the duration", over_trimmed,
             {ConnectionError::bad_reply, "Trimmed samples 1001 exceed the duration 1000 of read 1"}},
            {"more blocks than the read can need", too_many_blocks,
             {ConnectionError::bad_reply, "Server announced 17 result blocks for read 1, more than the 16 it can need"}},
            {"genome name too long", long_genome,
             {ConnectionError::bad_reply,
              "Alignment genome name " + std::string(253, 'g') + " exceeds maximum allowed size of 253"}},
            {"probabilities short of their matrix", short_probs,
             {ConnectionError::bad_reply,
              "Base modification probabilities of read 1 hold 3 values, not 5 bases by 2 columns"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadHolder read = submitted_read();
        const auto before = metadata_of(read);
        EXPECT_EQ(rebuild(c.fields, read), c.expected);
        EXPECT_EQ(metadata_of(read), before);
        EXPECT_EQ(dataset_keys(read), std::vector<dataset>{dataset::raw_data});
    }
}

TEST(CalledReadReconstruction, ResultBlocksAreBoundedByTheReadsRawBlocks) {
    struct Case {
        uint64_t samples;
        size_t block_size;
        uint64_t expected;
    };
    // Samples are divided into raw blocks, rounded up and with at least one, and each allows 16
    // result blocks: 256001 samples need 2 and give 32, 4001 in blocks of 1000 need 5 and give 80,
    // and 0 samples still give 16. A block size of 0 counts as 1, so 10 samples give 160.
    const std::vector<Case> cases = {
            {1000, 256000, 16}, {256000, 256000, 16}, {256001, 256000, 32}, {0, 256000, 16},
            {4000, 1000, 64},   {4001, 1000, 80},     {10, 0, 160},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(max_result_blocks(c.samples, c.block_size), c.expected) << c.samples << " / " << c.block_size;
    }
    CalledBlockFields fields;
    // Exactly the limit, which is still accepted; together with the 17 refused above this fixes
    // the boundary.
    fields.num_blocks = static_cast<uint32_t>(MAX_BLOCKS);
    CalledReadReconstruction reconstruction;
    EXPECT_TRUE(reconstruction.read_first_block(BuiltBlock(fields).block(), SAMPLES, BLOCK_SIZE));
    // Near the top of the 32-bit range, and given to the same reconstruction without a reset in
    // between.
    fields.num_blocks = 4000000000u;
    EXPECT_FALSE(reconstruction.read_first_block(BuiltBlock(fields).block(), SAMPLES, BLOCK_SIZE));
    EXPECT_EQ(reconstruction.error().error, ConnectionError::bad_reply);
}

// The memory a read keeps for a byte data set: the capacity of its vector.
size_t capacity_of(const ReadHolder& read, dataset key) {
    using Owner = brim::data_wrappers::v2::DataSetData::OwnerType<std::vector<uint8_t>>;
    // A read whose data has another kind of owner yields SIZE_MAX, so the upper-bound checks on
    // the result fail instead of passing unnoticed.
    const auto* owner = dynamic_cast<const Owner*>(read.datasets.at(key).owner.get());
    return owner != nullptr ? owner->value.capacity() : SIZE_MAX;
}

TEST(CalledReadReconstruction, AnnouncedSizesReserveNoMoreThanTheReadCanNeed) {
    // First blocks that announce billions of moves and bases for the 1000-sample read: a read
    // has at most a move and a base per sample, so no more is set aside for them, nor kept by a
    // reconstruction reused after such a block. The results are the pieces that came.
    CalledBlockFields one;
    one.moves = std::vector<uint8_t>{1, 0, 1, 1, 1};
    one.num_moves = 4000000000u;
    one.base_mods = BaseModFields{};
    one.base_mods->probs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CalledBlockFields first;
    first.num_blocks = 3;
    first.sequence = "AC";
    first.qstring = "+,";
    first.moves = std::vector<uint8_t>{1, 0};
    first.num_moves = 4000000000u;
    first.sequence_length = 6;
    first.base_mods = BaseModFields{};
    first.base_mods->probs = {1, 2, 3, 4};
    // The moves stay {1, 0} in the copies, and append_called_block writes no num_moves for further
    // blocks, so the huge count is announced once.
    CalledBlockFields further = first;
    further.sequence = "GT";
    further.qstring = "-.";
    further.base_mods->probs = {5, 6, 7, 8};
    // Its few probabilities could not fill a matrix of that many bases, so this block is only read
    // and then given up by reset, without a call of finish.
    CalledBlockFields bogus = first;
    bogus.sequence_length = 4000000000u;

    struct Case {
        const char* name;
        std::optional<CalledBlockFields> left_half_way;  // taken first, then given up
        std::vector<CalledBlockFields> blocks;
        std::vector<uint8_t> moves;
        std::vector<uint8_t> probs;
    };
    const std::vector<Case> cases = {
            {"one block", std::nullopt, {one}, {1, 0, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
            {"three blocks", std::nullopt, {first, further, further}, {1, 0, 1, 0, 1, 0},
             {1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}},
            {"reused after a block announcing billions of bases", bogus, {one}, {1, 0, 1, 1, 1},
             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalledReadReconstruction reconstruction;
        if (c.left_half_way) {
            ASSERT_TRUE(reconstruction.read_first_block(BuiltBlock(*c.left_half_way).block(), SAMPLES, BLOCK_SIZE));
            reconstruction.reset();
        }
        ASSERT_TRUE(reconstruction.read_first_block(BuiltBlock(c.blocks.front()).block(), SAMPLES, BLOCK_SIZE));
        for (size_t i = 1; i < c.blocks.size(); ++i) {
            ASSERT_TRUE(reconstruction.append_block(BuiltBlock(c.blocks[i], false).block()));
        }
        ASSERT_TRUE(reconstruction.finish());
        ReadHolder read = submitted_read();
        reconstruction.merge_into(read);

        EXPECT_EQ(bytes_of(read, dataset::movement), c.moves);
        EXPECT_EQ(bytes_of(read, dataset::base_mod_probs), c.probs);
        // Capacity is checked because size would not reveal an oversized reservation: five moves
        // have size 5 whatever was set aside. The limits are 1000 bytes for moves and 1000 * 2 =
        // 2000 for probabilities.
        EXPECT_LE(capacity_of(read, dataset::movement), SAMPLES);
        EXPECT_LE(capacity_of(read, dataset::base_mod_probs), SAMPLES * 2);  // "A C": two columns
    }
}

TEST(CalledReadReconstruction, ReusedForAnotherReadKeepsNothingOfTheLast) {
    CalledReadReconstruction reconstruction;
    CalledBlockFields rich;
    rich.read_tag = 2;
    rich.sub_tag = 3;
    rich.moves = std::vector<uint8_t>{1, 0, 1};
    rich.alignments = std::vector<AlignmentFields>(2);
    rich.base_mods = BaseModFields{};
    rich.base_mods->probs.assign(10, 9);
    // Announces a second block that does not come, so the reconstruction is abandoned with moves,
    // alignments and probabilities already taken in.
    rich.num_blocks = 2;
    ASSERT_TRUE(reconstruction.read_first_block(BuiltBlock(rich).block(), SAMPLES, BLOCK_SIZE));
    // Left half-way, as a failed exchange leaves it.
    reconstruction.reset();

    ReadHolder read = submitted_read();
    // std::move only makes the object fit the rvalue reference parameter; rebuild works on this
    // same reconstruction, so anything reset left behind could reach `read`.
    ASSERT_EQ(rebuild(CalledBlockFields{}, read, std::move(reconstruction)), ErrorState{});
    ReadHolder fresh = submitted_read();
    ASSERT_EQ(rebuild(CalledBlockFields{}, fresh), ErrorState{});
    EXPECT_EQ(metadata_of(read), metadata_of(fresh));
    EXPECT_EQ(dataset_keys(read), dataset_keys(fresh));
    EXPECT_EQ(text_of(read, dataset::sequence), "ACGTA");
}

TEST(CalledReadReconstruction, ReadsRebuiltOneAfterAnotherGetOnlyTheirOwnResults) {
    // A complete read with every optional part, then plain ones, through one reconstruction,
    // each merged into its read: each must equal a read rebuilt by a fresh reconstruction.
    CalledBlockFields rich;
    // The ids shrink from 48 characters to 8, and later from 48 to 40, so a buffer reused without
    // being cut to the new length would show old letters at the end.
    rich.strand_id = std::string(48, 's');
    rich.moves = std::vector<uint8_t>{1, 0, 1, 1, 1, 1, 0};
    rich.alignments = std::vector<AlignmentFields>(2);
    rich.base_mods = BaseModFields{};
    rich.base_mods->probs.assign(10, 9);
    rich.barcoding = true;
    CalledBlockFields plain;
    plain.strand_id = "strand-2";
    plain.sequence = "GG";
    plain.qstring = "++";
    plain.sequence_length = 2;
    CalledBlockFields plain_again = plain;
    plain_again.strand_id = std::string(40, 't');

    CalledReadReconstruction reused;
    // Going from rich to plain twice, with rich again in between, checks that optional parts
    // disappear and also that they come back complete after a merge.
    for (const CalledBlockFields* fields : {&rich, &plain, &rich, &plain_again}) {
        // Also called before the first use, so reset has to work on a new object as well as on one
        // whose results were just merged.
        reused.reset();
        ReadHolder read = submitted_read();
        ASSERT_TRUE(reused.read_first_block(BuiltBlock(*fields).block(), SAMPLES, BLOCK_SIZE));
        ASSERT_TRUE(reused.finish());
        reused.merge_into(read);
        ReadHolder fresh = submitted_read();
        ASSERT_EQ(rebuild(*fields, fresh), ErrorState{});
        EXPECT_EQ(metadata_of(read), metadata_of(fresh));
        EXPECT_EQ(dataset_keys(read), dataset_keys(fresh));
        EXPECT_EQ(text_of(read, dataset::sequence), *fields->sequence);
    }
}

// Two kinds of absence are kept apart: a block without its results is an error, first or further,
// while missing texts inside the results are not.
TEST(CalledReadReconstruction, MissingPartsAreNeverRead) {
    // Without its results a block is refused; absent texts read as empty.
    ReadHolder refused = submitted_read();
    CalledBlockFields no_results;
    no_results.called = false;
    EXPECT_EQ(rebuild(no_results, refused),
              (ErrorState{ConnectionError::invalid_response, "Returned block carries no basecall results for read: 1"}));

    CalledReadReconstruction reconstruction;
    CalledBlockFields first;
    first.num_blocks = 2;
    ASSERT_TRUE(reconstruction.read_first_block(BuiltBlock(first).block(), SAMPLES, BLOCK_SIZE));
    // A further block gets the same refusal as a first one, and the error can be read right after
    // the failed call, without finish.
    EXPECT_FALSE(reconstruction.append_block(BuiltBlock(no_results, false).block()));
    EXPECT_EQ(reconstruction.error().error, ConnectionError::invalid_response);

    ReadHolder empty = submitted_read();
    CalledBlockFields bare;
    bare.strand_id.reset();
    bare.sequence.reset();
    bare.qstring.reset();
    // No bases make a matrix of zero values, which the empty `probs` fills exactly, so the block
    // is accepted and no probability data set is stored.
    bare.sequence_length = 0;
    bare.base_mods = BaseModFields{std::nullopt, std::nullopt, std::nullopt, {}};
    AlignmentFields nameless;
    nameless.genome.reset();
    // A row without a name still counts as an alignment, and its metadata key exists with empty
    // text.
    bare.alignments = std::vector<AlignmentFields>{nameless};
    ASSERT_EQ(rebuild(bare, empty), ErrorState{});
    EXPECT_EQ(empty.metadata.get_as_string("strand_id"), "");
    EXPECT_EQ(empty.metadata.get_as_string("base_mod_alphabet"), "");
    EXPECT_EQ(empty.metadata.get_as_string("alignment_genome"), "");
    EXPECT_EQ(text_of(empty, dataset::sequence), "");
    EXPECT_FALSE(empty.datasets.contains(dataset::base_mod_probs));
}

}  // namespace
}  // namespace seq_relay
