/*
 * Pins down the text of the SAM lines, and of the BED lines that go with them, that
 * ReadAlignmentHelper makes from a read. Helpers build a called read and add alignment rows or raw
 * bytes; the tests then change single metadata keys and compare the result. An unaligned read
 * gives one line put together from its datasets, while an aligned one keeps the server's lines,
 * with tags added to the first. Tags come in a fixed order: modified bases, move table, then the
 * read tags. The last test hands lines to samtools and expects them back unchanged.
 */
#include "interfaces/read_alignment.h"

#include "support/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

using brim::data_wrappers::v2::DataTable;
using brim::data_wrappers::v2::Metadata;
using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Lines = std::vector<ReadAlignmentHelper::AlignmentSamLine>;

// Columns two to nine of a SAM line for a read without alignment: flag 4, then * or 0 for the
// fields that have no value. The read name goes before them, sequence and quality after.
const std::string UNMAPPED_COLUMNS = "4\t*\t0\t0\t*\t*\t0\t0";

// A called read as the engine hands it back: ids, sequence and quality string.
ReadHolder called_read(const std::string& sequence = "ACGT", const std::string& qstring = "&&&&") {
    ReadHolder read;
    // Strand and read id are equal here, so no pi tag is written; a test that wants one makes them
    // differ.
    read.metadata.insert("strand_id", "s1");
    read.metadata.insert("read_id", "s1");
    read.datasets[dataset::sequence].own(std::string(sequence));
    read.datasets[dataset::qstring].own(std::string(qstring));
    return read;
}

void add_bytes(ReadHolder& read, dataset key, std::vector<uint8_t> bytes) {
    read.datasets[key].own(std::move(bytes), 0, 0);
}

void add_alignments(ReadHolder& read, const std::vector<int>& bed_hits) {
    // One row per element, holding the number of BED lines that belong to it. An empty list gives
    // a table without rows, which counts as unaligned.
    DataTable table = ReadAlignmentHelper::create_alignment_table(bed_hits.size());
    const auto column = table.view_field<int>("BedHits");
    for (size_t row = 0; row < bed_hits.size(); ++row) {
        column[row] = bed_hits[row];
    }
    read.datasets[dataset::align_results].own(std::move(table));
}

std::string first_line(const ReadHolder& read, uint8_t threshold = 0, bool with_moves = false) {
    const Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, threshold, with_moves);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines.at(0).bed_lines, IsEmpty());
    return lines.at(0).sam_line;
}

// The optional fields after the eleven mandatory columns.
std::string tags_of(const std::string& line) {
    size_t position = 0;
    for (int tab = 0; tab < 11; ++tab) {
        // Steps just behind the next tab, so after eleven passes the position is at the first
        // optional field.
        position = line.find('\t', position) + 1;
    }
    return line.substr(position);
}

std::string failure_of(const ReadHolder& read, bool with_moves = false) {
    return test_support::thrown_text(
        [&] { (void)ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, with_moves); });
}

// A value of the right type for every key that makes a read tag.
void add_every_read_tag_key(Metadata& m) {
    m.insert<float>("mean_qscore", 12.5f);
    m.insert<uint32_t>("mux", 2);
    m.insert<int32_t>("channel", 5);
    m.insert<uint32_t>("read_number", 7);
    m.insert("time_stamp", "2024-05-01T10:00:00.000+00:00");
    m.insert("filename", "/data/run1/batch_0.raw");
    // 4000 divided by the sampling rate 5000 below gives the 0.8 of the du tag.
    m.insert<uint64_t>("duration", 4000);
    m.insert<uint64_t>("trimmed_samples", 120);
    m.insert<float>("scaling_median", 85.25f);
    m.insert<float>("scaling_med_abs_dev", 10.5f);
    m.insert("scaling_version", "quantile");
    m.insert<float>("sampling_rate", 5000.0f);
    m.insert<int32_t>("poly_tail_length", 0);
    // These replace the equal ids set by called_read, and as they differ the pi tag appears.
    m.insert("strand_id", "x");
    m.insert("read_id", "y");
    m.insert<bool>("is_duplex_parent", true);
}

// An aligned read of 8 bases as the server reports it: two hits and three BED lines.
const std::string ALIGNED_1 = "s1\t0\tchr1\t101\t60\t8M\t*\t0\t0\tACGTACGT\t&&&&&&&&\tNM:i:0";
// Flag 2048 is SAM's mark for a supplementary alignment. The line ends with the eleventh column,
// so a tag wrongly added to it would show.
const std::string ALIGNED_2 = "s1\t2048\tchr1\t501\t20\t4M4S\t*\t0\t0\tACGTACGT\t&&&&&&&&";

ReadHolder aligned_read(const std::vector<int>& bed_hits, const std::string& bed_text) {
    ReadHolder read = called_read("ACGTACGT", "&&&&&&&&");
    add_alignments(read, bed_hits);
    read.metadata.insert("alignment_sam_record", ALIGNED_1 + "\n" + ALIGNED_2 + "\n");
    read.metadata.insert("alignment_bed_lines", bed_text);
    return read;
}

}  // namespace

TEST(ReadSamLines, UnmappedReadNamesItsStrand) {
    ReadHolder read = called_read();
    EXPECT_EQ(first_line(read), "s1\t" + UNMAPPED_COLUMNS + "\tACGT\t&&&&\tdx:i:0");

    // A missing read id counts as empty text, which differs from the strand id, so pi is written
    // without a value.
    read.metadata.remove("read_id");
    EXPECT_EQ(first_line(read), "s1\t" + UNMAPPED_COLUMNS + "\tACGT\t&&&&\tpi:Z:\tdx:i:0");

    // SAM wants * where sequence or quality is empty.
    ReadHolder empty = called_read("", "");
    EXPECT_EQ(first_line(empty), "s1\t" + UNMAPPED_COLUMNS + "\t*\t*\tdx:i:0");
}

TEST(ReadSamLines, DuplexReadJoinsItsStrands) {
    ReadHolder read = called_read();
    read.metadata.insert("duplex_strand_1", "a");
    read.metadata.insert("duplex_strand_2", "b");
    EXPECT_EQ(first_line(read), "a;b\t" + UNMAPPED_COLUMNS + "\tACGT\t&&&&\tdx:i:1");

    // The first strand alone makes the read a duplex one, after which the second key is required.
    read.metadata.remove("duplex_strand_2");
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { (void)first_line(read); }),
              "Key 'duplex_strand_2' not found.");
}

TEST(ReadSamLines, AllReadTagsInOrder) {
    ReadHolder read = called_read();
    add_every_read_tag_key(read.metadata);
    // sg keeps only the last part of the path, pt is written even at length 0, and dx is -1 for a
    // duplex parent.
    EXPECT_EQ(first_line(read),
              "x\t" + UNMAPPED_COLUMNS +
                  "\tACGT\t&&&&\tqs:f:12.5\tmx:i:2\tch:i:5\trn:i:7\t"
                  "st:Z:2024-05-01T10:00:00.000+00:00\tsg:Z:batch_0.raw\tns:i:4000\tts:i:120\t"
                  "sm:f:85.25\tsd:f:10.5\tsv:Z:quantile\tdu:f:0.8\tpt:i:0\tpi:Z:y\tdx:i:-1");
}

TEST(ReadSamLines, ReadTagsFollowTheirKeys) {
    using Setup = std::function<void(Metadata&)>;
    // Each case changes one fresh read and gives the tags it must produce. For filename,
    // scaling_version, poly_tail_length and is_duplex_parent a value of another type counts as
    // absent; the keys in the next test are stricter. dx closes each expected text, since it is
    // written whichever keys are there.
    const struct {
        const char* name;
        Setup setup;
        std::string tags;
    } cases[] = {
        {"file name of a folder", [](Metadata& m) { m.insert("filename", "/data/run1/"); }, "sg:Z:.\tdx:i:0"},
        {"root as file name", [](Metadata& m) { m.insert("filename", "/"); }, "sg:Z:/\tdx:i:0"},
        {"bare file name", [](Metadata& m) { m.insert("filename", "reads_0.raw"); }, "sg:Z:reads_0.raw\tdx:i:0"},
        {"empty file name", [](Metadata& m) { m.insert("filename", ""); }, "dx:i:0"},
        {"file name of another type", [](Metadata& m) { m.insert<int32_t>("filename", 3); }, "dx:i:0"},
        {"median without dispersion", [](Metadata& m) { m.insert<float>("scaling_median", 1.0f); }, "dx:i:0"},
        {"scaling without version",
         [](Metadata& m) {
             // Both scaling values are needed before either is written. A version of another type
             // falls back to med_mad, and 0.0000123 takes the exponent form, as floats are written
             // with up to six significant digits.
             m.insert<float>("scaling_median", 100.0f);
             m.insert<float>("scaling_med_abs_dev", 0.0000123f);
             m.insert<uint32_t>("scaling_version", 2);
         },
         "sm:f:100\tsd:f:1.23e-05\tsv:Z:med_mad\tdx:i:0"},
        {"large and negative floats", [](Metadata& m) { m.insert<float>("mean_qscore", -1234567.0f); },
         "qs:f:-1.23457e+06\tdx:i:0"},
        {"duration without sampling rate", [](Metadata& m) { m.insert<uint64_t>("duration", 18446744073709551615u); },
         "ns:i:18446744073709551615\tdx:i:0"},
        {"negative poly tail", [](Metadata& m) { m.insert<int32_t>("poly_tail_length", -1); }, "dx:i:0"},
        {"poly tail of another type", [](Metadata& m) { m.insert<int64_t>("poly_tail_length", 5); }, "dx:i:0"},
        {"negative channel", [](Metadata& m) { m.insert<int32_t>("channel", -3); }, "ch:i:-3\tdx:i:0"},
        {"empty first duplex strand",
         [](Metadata& m) {
             m.insert("duplex_strand_1", "");
             m.insert("duplex_strand_2", "");
             m.insert("strand_id", "s1");
         },
         "dx:i:0"},
        {"not a duplex parent", [](Metadata& m) { m.insert<bool>("is_duplex_parent", false); }, "dx:i:0"},
        {"duplex parent flag of another type", [](Metadata& m) { m.insert<int32_t>("is_duplex_parent", 1); }, "dx:i:0"},
        {"parent read", [](Metadata& m) { m.insert("read_id", "parent"); }, "pi:Z:parent\tdx:i:0"},
    };
    for (const auto& c : cases) {
        ReadHolder read = called_read();
        c.setup(read.metadata);
        const Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, false);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(tags_of(lines[0].sam_line), c.tags) << c.name;
    }
}

TEST(ReadSamLines, ReadTagKeyOfAnotherTypeIsAnError) {
    // Apart from strand_id these keys may be absent, but a value of another type raises the same
    // error as a missing key. For instance, mux as a signed integer is refused although its value
    // 1 would fit.
    const struct {
        const char* key;
        std::function<void(Metadata&)> setup;
    } cases[] = {
        {"mean_qscore", [](Metadata& m) { m.insert<double>("mean_qscore", 1.0); }},
        {"mux", [](Metadata& m) { m.insert<int32_t>("mux", 1); }},
        {"time_stamp", [](Metadata& m) { m.insert<int64_t>("time_stamp", 1); }},
        {"duration", [](Metadata& m) { m.insert<int32_t>("duration", 4000); }},
        {"scaling_med_abs_dev",
         [](Metadata& m) {
             // With a median present, a missing dispersion is skipped quietly, but one of another
             // type is an error.
             m.insert<float>("scaling_median", 1.0f);
             m.insert<double>("scaling_med_abs_dev", 1.0);
         }},
        {"sampling_rate",
         [](Metadata& m) {
             m.insert<uint64_t>("duration", 4000);
             m.insert<uint32_t>("sampling_rate", 5000);
         }},
        {"strand_id", [](Metadata& m) { m.remove("strand_id"); }},
    };
    for (const auto& c : cases) {
        ReadHolder read = called_read();
        c.setup(read.metadata);
        EXPECT_EQ(failure_of(read), std::string("Key '") + c.key + "' not found.") << c.key;
    }
}

TEST(ReadSamLines, ModifiedBaseTagsFollowTheThreshold) {
    ReadHolder read = called_read("CACC", "!!!!");
    read.metadata.insert("base_mod_alphabet", "C m");
    // Two channels per base, C and m, in sequence order. The C bases have the m values 200, 50 and
    // 230; the A in second place has no channel in this alphabet.
    add_bytes(read, dataset::base_mod_probs, {10, 200, 0, 0, 100, 50, 20, 230});
    const std::string columns = "s1\t" + UNMAPPED_COLUMNS + "\tCACC\t!!!!\t";

    // At 128 the first C is listed, the second (50) is skipped and the third is listed, hence the
    // skip counts 0,1. At 201 two are skipped before the third, hence 2; at 231 none is left, yet
    // the tags stay. MN is the sequence length.
    EXPECT_EQ(first_line(read, 128), columns + "MM:Z:C+m.,0,1;\tML:B:C,200,230\tMN:i:4\tdx:i:0");
    EXPECT_EQ(first_line(read, 201), columns + "MM:Z:C+m.,2;\tML:B:C,230\tMN:i:4\tdx:i:0");
    EXPECT_EQ(first_line(read, 231), columns + "MM:Z:C+m.;\tML:B:C\tMN:i:4\tdx:i:0");

    // With a CG context the first C is listed whatever its probability, the others never.
    read.metadata.insert("base_mod_context", "_:XG:_:_");
    // The probabilities stay as they were, so the first C, the one before a G, still has 200. It
    // is written although the threshold is 255, and ? takes the place of the dot because nothing
    // is stated about the C bases left out.
    read.datasets[dataset::sequence].own(std::string("CGCC"));
    EXPECT_EQ(first_line(read, 255),
              "s1\t" + UNMAPPED_COLUMNS + "\tCGCC\t!!!!\tMM:Z:C+m?,0;\tML:B:C,200\tMN:i:4\tdx:i:0");
}

TEST(ReadSamLines, MoveTableTagWhenAskedFor) {
    ReadHolder read = called_read();
    read.metadata.insert("base_mod_alphabet", "C m");
    add_bytes(read, dataset::base_mod_probs, {0, 0, 0, 255, 0, 0, 0, 0});
    // The values are written as signed bytes, which end at 127, so a larger one is split: 127
    // gives 127,0, then 200 gives 127,73, 254 gives 127,127,0 and 255 gives 127,127,1. A 127
    // therefore means that the next number belongs to the same value. The stride 5 leads the list.
    add_bytes(read, dataset::movement, {1, 0, 126, 127, 200, 254, 255});
    read.metadata.insert<uint64_t>("model_stride", 5);
    const std::string start = "s1\t" + UNMAPPED_COLUMNS + "\tACGT\t&&&&\tMM:Z:C+m.,0;\tML:B:C,255\tMN:i:4\t";

    EXPECT_EQ(first_line(read, 128, true),
              start + "mv:B:c,5,1,0,126,127,0,127,73,127,127,0,127,127,1\tdx:i:0");
    EXPECT_EQ(first_line(read, 128, false), start + "dx:i:0");

    read.metadata.insert<uint64_t>("model_stride", 0x1FA);  // the low byte read as signed: -6
    add_bytes(read, dataset::movement, {1});
    EXPECT_EQ(first_line(read, 128, true), start + "mv:B:c,-6,1\tdx:i:0");

    add_bytes(read, dataset::movement, {});  // nothing to write, and no error
    EXPECT_EQ(first_line(read, 128, true), start + "dx:i:0");

    read.datasets.erase(dataset::movement);
    // The stride is looked up only when there are moves to write, so its absence does no harm
    // here; with moves back in place it is an error.
    read.metadata.remove("model_stride");
    EXPECT_EQ(first_line(read, 128, true), start + "dx:i:0");

    add_bytes(read, dataset::movement, {1});
    EXPECT_EQ(failure_of(read, true), "Key 'model_stride' not found.");
}

TEST(ReadSamLines, AlignedReadKeepsTheServerLinesWithTheirBedLines) {
    ReadHolder read = aligned_read({2, 1}, "B1\nB2\nB3\n");
    add_bytes(read, dataset::movement, {1, 1, 0, 1});
    read.metadata.insert<uint64_t>("model_stride", 6);
    read.metadata.insert("read_id", "r1");
    const Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 0, true);
    ASSERT_EQ(lines.size(), 2u);
    // The three tags are appended to the first server line, after its own NM tag; the second stays
    // as received.
    EXPECT_EQ(lines[0].sam_line, ALIGNED_1 + "\tmv:B:c,6,1,1,0,1\tpi:Z:r1\tdx:i:0");
    EXPECT_THAT(lines[0].bed_lines, ElementsAre("B1", "B2"));
    EXPECT_EQ(lines[1].sam_line, ALIGNED_2);
    EXPECT_THAT(lines[1].bed_lines, ElementsAre("B3"));
}

TEST(ReadSamLines, MissingServerLinesBecomeEmptyLines) {
    // Three BED lines are asked for and one is there, so the rest are filled with empty text.
    const Lines short_bed = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(
        aligned_read({2, 1}, "B1"));
    ASSERT_EQ(short_bed.size(), 2u);
    EXPECT_THAT(short_bed[0].bed_lines, ElementsAre("B1", ""));
    EXPECT_THAT(short_bed[1].bed_lines, ElementsAre(""));

    // Counts at or below zero take no line; lines left over are ignored.
    const Lines spare = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(
        aligned_read({0, -4, 1}, "B1\n\nB3"));
    ASSERT_EQ(spare.size(), 3u);
    // The rows decide how many results there are. The server's record has two lines, so the third
    // row gets an empty one.
    EXPECT_EQ(spare[2].sam_line, "");
    EXPECT_THAT(spare[0].bed_lines, IsEmpty());
    EXPECT_THAT(spare[1].bed_lines, IsEmpty());
    EXPECT_THAT(spare[2].bed_lines, ElementsAre("B1"));

    // A count from a faulty server cannot make the read take unbounded memory.
    const Lines bogus = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(
        aligned_read({INT_MAX, 1}, "B1\nB2"));
    // Two lines of text end the first list at three entries, not at INT_MAX, and the next row
    // still gets its one.
    EXPECT_THAT(bogus[0].bed_lines, ElementsAre("B1", "B2", ""));
    EXPECT_THAT(bogus[1].bed_lines, ElementsAre(""));

    EXPECT_THAT(ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(called_read()),
                IsEmpty());
}

TEST(ReadSamLines, UnalignedServerResultGivesTheUnmappedLine) {
    ReadHolder star = aligned_read({1, 1}, "B1\nB2");
    // The * in the reference column of the first line marks the whole result as unaligned, so the
    // second line and the BED lines are dropped as well.
    star.metadata.insert("alignment_sam_record", "s1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGT\t&&&&&&&&\n" + ALIGNED_2);
    ReadHolder no_rows = called_read("ACGTACGT", "&&&&&&&&");
    add_alignments(no_rows, {});
    for (const ReadHolder* read : {&star, &no_rows}) {
        EXPECT_EQ(first_line(*read), "s1\t" + UNMAPPED_COLUMNS + "\tACGTACGT\t&&&&&&&&\tdx:i:0");
    }
}

TEST(ReadSamLines, ReportsUnusableReads) {
    ReadHolder no_record = called_read();
    // A row without a server record: the message ends after the line break because there is no
    // text to quote.
    add_alignments(no_record, {1});
    ReadHolder short_record = aligned_read({1}, "");
    // Ten columns, one short of the eleven that SAM requires.
    short_record.metadata.insert("alignment_sam_record", "s1\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT");
    ReadHolder mismatched = called_read("ACGT", "&&&");
    mismatched.metadata.insert("read_id", "r1");
    ReadHolder no_qstring = called_read();
    no_qstring.metadata.insert("read_id", "r1");
    no_qstring.datasets.erase(dataset::qstring);
    ReadHolder no_sequence = called_read();
    no_sequence.metadata.insert("read_id", "r1");
    no_sequence.datasets.erase(dataset::sequence);
    ReadHolder no_sequence_or_id = called_read();
    // The error text needs the read id, so without one the failed lookup is reported instead of
    // the missing sequence.
    no_sequence_or_id.metadata.remove("read_id");
    no_sequence_or_id.datasets.erase(dataset::sequence);
    ReadHolder string_probabilities = called_read();
    string_probabilities.datasets[dataset::base_mod_probs].own(std::string("12"));
    ReadHolder short_probabilities = called_read();
    short_probabilities.metadata.insert("base_mod_alphabet", "C m");
    // Four bases with two channels need eight values.
    add_bytes(short_probabilities, dataset::base_mod_probs, {1, 2, 3});
    ReadHolder bad_code = called_read();
    bad_code.metadata.insert("base_mod_alphabet", "C 5mC");
    // Eight values pass the size check, so the code is what fails.
    add_bytes(bad_code, dataset::base_mod_probs, std::vector<uint8_t>(8, 0));
    ReadHolder bad_context = called_read();
    bad_context.metadata.insert("base_mod_alphabet", "C m");
    // The context accepted above, _:XG:_:_, has an X in place of the modified base; this one has
    // none.
    bad_context.metadata.insert("base_mod_context", "_:CG:_:_");
    add_bytes(bad_context, dataset::base_mod_probs, std::vector<uint8_t>(8, 0));

    EXPECT_EQ(failure_of(no_record), "Malformed alignment SAM line: \n");
    EXPECT_EQ(failure_of(short_record),
              "Malformed alignment SAM line: \ns1\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT");
    EXPECT_EQ(failure_of(mismatched), "make_unmapped_sam_line failed: sequence and qscore do not match size!");
    EXPECT_EQ(failure_of(no_qstring), "Read r1 does not contain a qstring! Cannot generate SAM line.");
    EXPECT_EQ(failure_of(no_sequence), "Read r1 does not contain a sequence! Cannot generate SAM line.");
    EXPECT_EQ(failure_of(no_sequence_or_id), "Key 'read_id' not found.");
    EXPECT_EQ(failure_of(string_probabilities), "Invalid array type requested.");
    EXPECT_EQ(failure_of(short_probabilities),
              "generate_modbase_string failed: Mismatch between modbase_probs size and sequence "
              "length * num channels in modbase_alphabet!");
    EXPECT_EQ(failure_of(bad_code), "generate_modbase_string failed: Invalid modified base code: 5mC");
    EXPECT_EQ(failure_of(bad_context), "Invalid base modification context string.");

    // With several faults, the first in the line's order is reported: the modified-base tags,
    // then the move table, then the read tags.
    ReadHolder no_stride = called_read();
    add_bytes(no_stride, dataset::movement, {1, 0, 1});
    no_stride.metadata.insert<int32_t>("mux", 2);  // a read tag key of the wrong type
    EXPECT_EQ(failure_of(no_stride, true), "Key 'model_stride' not found.");
    // Now this read lacks a stride too, but the alphabet is looked at first.
    add_bytes(bad_code, dataset::movement, {1, 0, 1});
    EXPECT_EQ(failure_of(bad_code, true), "generate_modbase_string failed: Invalid modified base code: 5mC");
}

// samtools, an independent SAM reader, must take the lines and write them back unchanged.
TEST(ReadSamLines, SamtoolsReadsTheLinesBackUnchanged) {
    if (std::system("samtools --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "samtools is not installed";
    }
    ReadHolder tagged = called_read("CACCGTTA", "!&+5?II#");
    auto& m = tagged.metadata;
    add_every_read_tag_key(m);
    m.insert<float>("scaling_med_abs_dev", 0.0000123f);  // written with an exponent
    m.insert("base_mod_alphabet", "A a C m h G T");
    m.insert("base_mod_context", "_:XG:_:_");
    m.insert<uint64_t>("model_stride", 5);
    std::vector<uint8_t> probabilities(8 * 7);
    for (size_t k = 0; k < probabilities.size(); ++k) {
        // The product wraps at 256, for example 7 * 37 = 259 becomes 3, which spreads the 56
        // values over the byte range without a repeat.
        probabilities[k] = static_cast<uint8_t>(k * 37);
    }
    add_bytes(tagged, dataset::base_mod_probs, probabilities);
    add_bytes(tagged, dataset::movement, {1, 0, 1, 1, 200, 0, 1, 1, 1, 0});

    ReadHolder duplex = called_read();
    duplex.metadata.insert("duplex_strand_1", "a");
    duplex.metadata.insert("duplex_strand_2", "b");
    duplex.metadata.insert("read_id", "");

    std::vector<std::string> produced;
    for (const ReadHolder* read : {&tagged, &duplex}) {
        for (auto& line : ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(*read, 100, true)) {
            produced.push_back(line.sam_line);
        }
    }
    for (auto& line :
         ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(aligned_read({1, 1}, ""), 0, false)) {
        produced.push_back(line.sam_line);
    }

    const auto folder = std::filesystem::path(::testing::TempDir()) /
                        ("read_sam_lines_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto input = folder / "in.sam";
    const auto output = folder / "out.sam";
    {
        // The block closes the file, so that everything is written out before samtools opens it.
        std::ofstream sam(input);
        // The aligned lines name chr1, with positions 101 and 501, so the header has to declare
        // it.
        sam << "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:chr1\tLN:10000\n";
        for (const auto& line : produced) {
            sam << line << '\n';
        }
    }
    // Without -h samtools writes no header, and --no-PG keeps it from adding a program line of its
    // own, so the output holds just the records.
    const std::string command = "samtools view --no-PG -o '" + output.string() + "' '" + input.string() + "'";
    // A failure here returns before the folder is removed, which leaves the input file for a look.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream sam(output);
    std::vector<std::string> returned;
    for (std::string line; std::getline(sam, line);) {
        returned.push_back(line);
    }
    EXPECT_EQ(returned, produced);
    std::filesystem::remove_all(folder);
}
