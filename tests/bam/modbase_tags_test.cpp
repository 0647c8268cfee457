/*
 * Tests the MM, ML and MN text that generate_modbase_string and ModbaseTags build from a sequence,
 * an alphabet of channels, a motif context and a table of probabilities. The alphabet mixes
 * canonical bases and modification codes; a code belongs to the nearest canonical base before it.
 * Fixed cases give exact texts, and random reads are compared with plain_tags, a second way to the
 * same result. On a ModbaseTags object prepare comes first, then optionally check_codes, then
 * append_to.
 */
#include "bam/modbase_tags.h"

#include "bam/regex_motif_reference.h"
#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

using brim::bam::util::generate_modbase_string;
using brim::bam::util::ModbaseTags;
using brim::data_wrappers::v2::VecView;

namespace {

struct TagCase {
    const char* name;
    std::string sequence;
    std::string alphabet;
    std::string context;
    std::vector<uint8_t> probabilities;  // position-major, one byte per channel
    uint8_t threshold;
    std::string expected;
};

std::string tags_of(const TagCase& c) {
    // The const_cast is needed because the view is built from a pointer to non-const bytes. Stride
    // 1 means that the values lie next to each other.
    const VecView<uint8_t> view(const_cast<uint8_t*>(c.probabilities.data()), c.probabilities.size(), 1);
    std::string out = "old";
    std::string error;
    EXPECT_TRUE(generate_modbase_string(out, c.sequence, c.alphabet, c.context, view, c.threshold, error))
        << c.name << ": " << error;
    return out;
}

// The tags written as plainly as possible: one walk of the sequence per code, motif hits from
// the regular-expression reference.
std::string plain_tags(const std::string& sequence, const std::string& alphabet, const std::string& context,
                       const std::vector<uint8_t>& probabilities, uint8_t threshold) {
    std::istringstream alphabet_stream(alphabet);
    std::vector<std::string> tokens;
    for (std::string token; alphabet_stream >> token;) tokens.push_back(token);
    const size_t channels = tokens.size();
    const std::string bases = "ACGT";

    // Holds one mark per position, shared by all codes. It has to be complete before text is
    // written, because a later code of the same base can add positions to an earlier code's list.
    std::vector<int> mask(sequence.size(), 0);
    std::map<char, std::string> motifs;
    std::istringstream context_stream(context);
    std::string item;
    for (size_t slot = 0; !context.empty() && std::getline(context_stream, item, ':'); ++slot) {
        if (item == "_") continue;
        // Expects an X in items other than _, as the contexts passed here have. GXC in slot 2
        // becomes GGC with offset 1.
        const size_t offset = item.find('X');
        item[offset] = bases[slot];
        motifs[bases[slot]] = item;
        for (const size_t hit : test_support::RegexMotifReference(item, offset).hits(sequence)) mask[hit] = 1;
    }
    char base = 0;
    for (size_t i = 0; i < channels; ++i) {
        if (bases.find(tokens[i]) != std::string::npos) {
            base = tokens[i][0];
        } else if (motifs.count(base) == 0) {
            // Only bases without a motif use the threshold, which is inclusive. Where a motif
            // exists it decides alone, however high the probability is elsewhere.
            for (size_t j = 0; j < sequence.size(); ++j) {
                if (sequence[j] == base && probabilities[j * channels + i] >= threshold) mask[j] = 1;
            }
        }
    }
    std::string mm = "MM:Z:";
    std::string ml = "ML:B:C";
    for (size_t i = 0; i < channels; ++i) {
        if (bases.find(tokens[i]) != std::string::npos) {
            base = tokens[i][0];
            continue;
        }
        // In SAM a dot lets skipped bases count as unmodified, while ? leaves them unknown.
        // Looking up a base without a motif inserts an empty string, whose size of 0 gives the
        // dot.
        mm += std::string(1, base) + "+" + tokens[i] + (motifs[base].size() > 1 ? "?" : ".");
        // Counts the bases of this kind passed over since the last listed one, afresh for each
        // code. In CACC with the C at 0 and at 3 marked, none is skipped first and then the one at
        // 2, giving ,0,1.
        size_t skipped = 0;
        for (size_t j = 0; j < sequence.size(); ++j) {
            if (sequence[j] != base) continue;
            if (mask[j] == 0) {
                ++skipped;
                continue;
            }
            mm += "," + std::to_string(skipped);
            ml += "," + std::to_string(probabilities[j * channels + i]);
            skipped = 0;
        }
        mm += ";";
    }
    return mm + "\t" + ml + "\tMN:i:" + std::to_string(sequence.size());
}

}  // namespace

TEST(ModbaseTags, WritesListedPositionsWithSkipCountsAndProbabilities) {
    // In CCC at threshold 100, h passes at 0 with 150 and m at 2 with 200. Both codes then list
    // positions 0 and 2, so ML carries the zeros as well: 150,0 for h and 0,200 for m. In TAUA the
    // motif TA hits at 0 and 2, but the U is neither listed nor counted as a skipped T.
    const std::vector<TagCase> cases = {
        {"C positions reaching the threshold", "CACC", "C m", "", {10, 200, 0, 0, 100, 50, 20, 230}, 128,
         "MM:Z:C+m.,0,1;\tML:B:C,200,230\tMN:i:4"},
        {"canonical channels only", "ACGT", "A C G T", "", std::vector<uint8_t>(16, 255), 0,
         "MM:Z:\tML:B:C\tMN:i:4"},
        {"empty sequence", "", "C m", "", {}, 128, "MM:Z:C+m.;\tML:B:C\tMN:i:0"},
        {"blank runs separate tokens", "AC", " C\t\tm \n", "", {0, 0, 9, 9}, 0,
         "MM:Z:C+m.,0;\tML:B:C,9\tMN:i:2"},
        {"two codes of one base share the listed positions", "CCC", "C h m", "",
         {0, 150, 0, 0, 0, 0, 0, 0, 200}, 100, "MM:Z:C+h.,0,1;C+m.,0,1;\tML:B:C,150,0,0,200\tMN:i:3"},
        {"channels of several canonical bases", "CAAC", "A a C m", "",
         {0, 0, 0, 200, 0, 130, 0, 0, 0, 5, 0, 0, 0, 0, 0, 10}, 128,
         "MM:Z:A+a.,0;C+m.,0;\tML:B:C,130,200\tMN:i:4"},
        {"threshold 0 lists every base with a code", "ACCA", "C m", "", {0, 0, 0, 7, 0, 0, 0, 0}, 0,
         "MM:Z:C+m.,0,0;\tML:B:C,7,0\tMN:i:4"},
        {"motif hits are listed whatever their probability", "CGCA", "C m", "_:XG:_:_",
         {0, 3, 0, 0, 0, 250, 0, 0}, 200, "MM:Z:C+m?,0;\tML:B:C,3\tMN:i:4"},
        {"one-letter motif lists every base with '.'", "ACCA", "C m", "_:X:_:_",
         {0, 0, 0, 1, 0, 2, 0, 0}, 255, "MM:Z:C+m.,0,0;\tML:B:C,1,2\tMN:i:4"},
        {"U matches a T motif but is no T", "TAUA", "T x", "_:_:_:XA", {0, 40, 0, 0, 0, 60, 0, 0}, 255,
         "MM:Z:T+x?,0;\tML:B:C,40\tMN:i:4"},
        {"numeric code", "GC", "C 17802", "", {0, 0, 0, 255}, 255, "MM:Z:C+17802.,0;\tML:B:C,255\tMN:i:2"},
        {"motif for one base, threshold for another", "ACGA", "A a C m", "_:XG:_:_",
         {0, 200, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 90, 0, 0}, 100,
         "MM:Z:A+a.,0;C+m?,0;\tML:B:C,200,1\tMN:i:4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tags_of(c), c.expected) << c.name;
    }
}

TEST(ModbaseTags, ReadsProbabilitiesThroughTheViewStride) {
    // Every second byte belongs to another array.
    const std::vector<uint8_t> interleaved = {10, 99, 200, 99, 0, 99, 0, 99, 100, 99, 50, 99, 20, 99, 230, 99};
    // Eight values at stride 2 are the numbers of the first case above. Reading the bytes one
    // after another instead would give channel m 99 throughout, below the threshold, and list
    // nothing.
    const VecView<uint8_t> view(const_cast<uint8_t*>(interleaved.data()), 8, 2);
    std::string out;
    std::string error;
    ASSERT_TRUE(generate_modbase_string(out, "CACC", "C m", view, 128, error));
    EXPECT_EQ(out, "MM:Z:C+m.,0,1;\tML:B:C,200,230\tMN:i:4");
}

TEST(ModbaseTags, ReportsBadInput) {
    std::vector<uint8_t> probabilities(6, 0);
    const VecView<uint8_t> view(probabilities.data(), probabilities.size(), 1);
    std::string out = "untouched";
    std::string error = "earlier error";

    // Two channels for four bases need eight bytes, not six.
    EXPECT_FALSE(generate_modbase_string(out, "CACC", "C m", view, 0, error));
    EXPECT_EQ(error, "Mismatch between modbase_probs size and sequence length * num channels in "
                     "modbase_alphabet!");
    EXPECT_EQ(out, "untouched");

    std::vector<uint8_t> four_channels(8, 0);
    const VecView<uint8_t> four_channel_view(four_channels.data(), four_channels.size(), 1);
    for (const char* code : {"5mC", "mm", "-", "m1"}) {
        const std::string alphabet = std::string("C m G ") + code;
        EXPECT_FALSE(generate_modbase_string(out, "CG", alphabet, four_channel_view, 0, error)) << code;
        EXPECT_EQ(error, std::string("Invalid modified base code: ") + code);
        // C+m has been written by the time the bad code is met, so out holds partial text after
        // this failure and must not be used.
        EXPECT_EQ(out, "MM:Z:C+m.,0;") << code;
    }

    for (const char* context : {"_:XG:_", "_:CG:_:_"}) {
        // A bad context throws instead of returning false. Six values fit two bases and three
        // channels, so the sizes are not what is refused here.
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] {
                      (void)generate_modbase_string(out, "CG", "C m G", context, view, 0, error);
                  }),
                  "Invalid base modification context string.")
            << context;
    }
    EXPECT_THROW((void)generate_modbase_string(out, "CG", "C m G", "_:XQ:_:_", view, 0, error),
                 std::out_of_range);
    EXPECT_THROW((void)generate_modbase_string(out, "CG", "m C G", view, 0, error), std::out_of_range);
}

TEST(ModbaseTags, AgreesWithPlainWalkOnRandomReads) {
    const std::vector<std::string> alphabets = {"A a C m h G T", "C m", "C h m", "A C G T", "T x C m 17802 G",
                                                "A C m G g T"};
    const std::vector<std::string> contexts = {"", "_:XG:_:_", "_:X:_:_", "XA:_:GXC:_", "_:NXG:_:WXA", "_:_:_:_"};
    std::mt19937 random(99);
    for (int round = 0; round < 120; ++round) {
        TagCase c{"random read", "", alphabets[random() % alphabets.size()],
                  contexts[random() % contexts.size()], {}, static_cast<uint8_t>(random()), ""};
        // Mostly short reads; some long enough for tags of many kilobytes.
        const size_t length = round % 10 == 0 ? 3000 + random() % 3000 : random() % 60;
        // U takes one place in thirteen, to cover bases that match a T motif without being T.
        // Rounds 0, 10 and so on up to 110 have 3000 to 5999 bases, the others 0 to 59, so empty
        // reads can occur.
        for (size_t j = 0; j < length; ++j) c.sequence += "ACGTACGTACGTU"[random() % 13];
        std::istringstream tokens(c.alphabet);
        size_t channels = 0;
        for (std::string token; tokens >> token;) ++channels;
        c.probabilities.resize(length * channels);
        for (auto& p : c.probabilities) p = static_cast<uint8_t>(random());
        c.expected = plain_tags(c.sequence, c.alphabet, c.context, c.probabilities, c.threshold);
        EXPECT_EQ(tags_of(c), c.expected) << c.alphabet << " / " << c.context << " / " << int(c.threshold)
                                          << " / " << c.sequence;
        // The size announced before writing holds the text, so that a SAM line sized with it
        // never grows.
        ModbaseTags tags;
        std::string error;
        const VecView<uint8_t> view(c.probabilities.data(), c.probabilities.size(), 1);
        ASSERT_TRUE(tags.prepare(c.sequence, c.alphabet, c.context, view, c.threshold, error)) << error;
        // append_to adds behind what is there, whereas generate_modbase_string replaces it. The
        // size bound checked below is for the tags alone, without r1.
        std::string line = "r1";
        ASSERT_TRUE(tags.append_to(line, error)) << error;
        EXPECT_EQ(line, "r1" + c.expected);
        EXPECT_LE(c.expected.size(), tags.max_text_size());
    }
}

// Each thread lends its scratch memory to one object at a time; a second object alive on the
// same thread must not share it.
TEST(ModbaseTags, TagsOfTwoReadsPreparedTogether) {
    std::vector<uint8_t> first_probabilities = {10, 200, 0, 0, 100, 50, 20, 230};
    std::vector<uint8_t> second_probabilities = {0, 0, 0, 7, 0, 40, 9, 99};
    const VecView<uint8_t> first_view(first_probabilities.data(), first_probabilities.size(), 1);
    const VecView<uint8_t> second_view(second_probabilities.data(), second_probabilities.size(), 1);
    const std::string first_sequence = "CACC";
    const std::string second_sequence = "ACAT";
    std::string error;
    ModbaseTags first;
    ASSERT_TRUE(first.prepare(first_sequence, "C m", "", first_view, 128, error));
    {
        ModbaseTags second;
        // Threshold 5 rejects the first A with 0 and takes the one at 2 with 40, giving one
        // skipped base. The 7 and the 99 belong to C and T and are ignored.
        ASSERT_TRUE(second.prepare(second_sequence, "A a", "", second_view, 5, error));
        std::string out;
        ASSERT_TRUE(second.append_to(out, error));
        EXPECT_EQ(out, "MM:Z:A+a.,1;\tML:B:C,40\tMN:i:4");
    }
    std::string out;
    // Runs after second has been prepared, used and destroyed; scratch memory shared between the
    // two could have changed this text.
    ASSERT_TRUE(first.append_to(out, error));
    EXPECT_EQ(out, "MM:Z:C+m.,0,1;\tML:B:C,200,230\tMN:i:4");
}

TEST(ModbaseTags, InvalidCodeIsFoundBeforeWriting) {
    std::vector<uint8_t> probabilities(8, 0);
    const VecView<uint8_t> view(probabilities.data(), probabilities.size(), 1);
    const std::string sequence = "CG";
    ModbaseTags tags;
    std::string error;
    // prepare succeeds without judging the codes. check_codes lets a caller find a bad one before
    // text is written, while append_to stops there and leaves the part already written.
    ASSERT_TRUE(tags.prepare(sequence, "C m G 5mC", "", view, 0, error));
    EXPECT_FALSE(tags.check_codes(error));
    EXPECT_EQ(error, "Invalid modified base code: 5mC");
    std::string out;
    EXPECT_FALSE(tags.append_to(out, error));
    EXPECT_EQ(out, "MM:Z:C+m.,0;");
}
