/*
 * Tests how BaseModContext keeps a motif for each of A, C, G and T and turns the motifs into a
 * mask over a sequence. The text form has four items in that order, separated by colons; _ means
 * no motif and X marks the modified base. Masking takes two steps: get_sequence_mask marks the
 * motif hits, then update_mask adds positions by probability for bases without a motif.
 */
#include "bam/base_mod_context.h"

#include "support/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using brim::bam::BaseModContext;
using brim::data_wrappers::v2::VecView;
using ::testing::ElementsAre;

TEST(BaseModContext, FreshContextHasNoMotifs) {
    const BaseModContext context;
    EXPECT_EQ(context.encode(), "_:_:_:_");
    for (const char base : {'A', 'C', 'G', 'T'}) {
        EXPECT_EQ(context.motif(base), "");
        EXPECT_EQ(context.motif_offset(base), 0u);
    }
    EXPECT_THROW((void)context.motif('U'), std::out_of_range);
    EXPECT_THROW((void)context.motif_offset('c'), std::out_of_range);
}

TEST(BaseModContext, SetContextStoresTheMotifOfTheBaseAtTheOffset) {
    BaseModContext context;
    context.set_context("CG", 0);
    context.set_context("GATC", 2);  // the T at 2 is the modified base
    context.set_context("A", 0);     // one letter: no context
    EXPECT_EQ(context.encode(), "_:XG:_:GAXC");
    EXPECT_EQ(context.motif('T'), "GATC");
    EXPECT_EQ(context.motif_offset('T'), 2u);

    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { context.set_context("QG", 0); }),
              "Invalid motif string 'QG'.");
    EXPECT_THROW(context.set_context("CG", 2), std::out_of_range);
    EXPECT_THROW(context.set_context("AQ", 0), std::out_of_range);  // not an IUPAC letter
    // The refused calls changed nothing; in particular AQ left the slot of A empty although its
    // modified base is valid.
    EXPECT_EQ(context.encode(), "_:XG:_:GAXC");
}

TEST(BaseModContext, DecodeReadsWhatEncodeWrites) {
    BaseModContext context;
    ASSERT_TRUE(context.decode("XA:_:GXC:X"));
    // X stands for the base of its slot, so XA in the first slot is read as AA.
    EXPECT_EQ(context.motif('A'), "AA");
    EXPECT_EQ(context.motif('G'), "GGC");
    EXPECT_EQ(context.motif_offset('G'), 1u);
    EXPECT_EQ(context.motif('T'), "T");
    EXPECT_EQ(context.encode(), "XA:_:GXC:X");

    // Decoding replaces the whole context: the earlier motifs of A, G and T are gone.
    ASSERT_TRUE(context.decode("_:XG:_:_"));
    EXPECT_EQ(context.encode(), "_:XG:_:_");
}

TEST(BaseModContext, DecodeRejectsMalformedTexts) {
    BaseModContext context;
    // With a wrong number of items nothing is stored, not even the valid XG.
    for (const char* text : {"_:XG:_", "_:XG:_:_:", "", "_:_:_:_:_"}) {
        EXPECT_FALSE(context.decode(text)) << text;
        EXPECT_EQ(context.encode(), "_:_:_:_") << text;
    }
    // Items before the first bad one keep their new value.
    EXPECT_FALSE(context.decode("XA:CG:_:_"));
    EXPECT_EQ(context.encode(), "XA:_:_:_");
    EXPECT_THROW((void)context.decode("_:XQ:_:_"), std::out_of_range);
}

TEST(BaseModContext, MasksMotifHitsAndPassingProbabilities) {
    BaseModContext context;
    ASSERT_TRUE(context.decode("_:XG:_:_"));
    const std::string sequence = "CGCAACG";
    auto mask = context.get_sequence_mask(sequence);
    // The C at 2 is followed by A, so only the CG pairs at 0 and 5 count.
    EXPECT_THAT(mask, ElementsAre(1, 0, 0, 0, 0, 1, 0));

    // Channels A a C m: the A at 4 passes for "a"; C has a motif, so its probabilities are ignored.
    std::vector<uint8_t> probabilities(sequence.size() * 4, 0);
    // A value's index is position * 4 + channel. At threshold 100 the 99 fails and the 100 passes.
    probabilities[3 * 4 + 1] = 99;
    probabilities[4 * 4 + 1] = 100;
    probabilities[2 * 4 + 3] = 255;
    const VecView<uint8_t> view(probabilities.data(), probabilities.size(), 1);
    context.update_mask(mask, sequence, {"A", "a", "C", "m"}, view, 100);
    EXPECT_THAT(mask, ElementsAre(1, 0, 0, 0, 1, 1, 0));

    std::vector<uint8_t> two_channels(sequence.size() * 2, 0);
    const VecView<uint8_t> two_channel_view(two_channels.data(), two_channels.size(), 1);
    // The code m comes before its canonical base, so there is no base to attach it to.
    EXPECT_THROW(context.update_mask(mask, sequence, {"m", "C"}, two_channel_view, 100), std::out_of_range);
    // Sizes that do not fit are refused rather than read past the end.
    EXPECT_THROW(context.update_mask(mask, sequence, {"A", "a", "C", "m", "h"}, view, 100),
                 std::runtime_error);
    std::vector<int> short_mask(3, 0);
    EXPECT_THROW(context.update_mask(short_mask, sequence, {"A", "a", "C", "m"}, view, 100),
                 std::runtime_error);
}
