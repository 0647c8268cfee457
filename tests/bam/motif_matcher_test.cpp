/*
 * Checks the hits MotifMatcher reports for a motif, an offset into it and a sequence, first
 * against lists written by hand, then against RegexMotifReference. A hit is the start of a match
 * plus the offset, and overlapping matches are reported one by one in ascending order. The long
 * and the random cases give both matchers the same input and want equal lists.
 */
#include "bam/motif_matcher.h"

#include "bam/regex_motif_reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using brim::bam::MotifMatcher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MotifMatcher, FindsOverlappingHitsAtTheBaseOfInterest) {
    struct Case {
        const char* motif;
        size_t offset;
        const char* sequence;
        std::vector<size_t> hits;
    };
    // RCY at offset 1 fits GCT at 0 and ACC at 3, which gives 1 and 4; the AC at the end is one
    // letter short and adds nothing.
    const std::vector<Case> cases = {
        {"AA", 0, "AAAA", {0, 1, 2}},
        {"AA", 1, "AAAA", {1, 2, 3}},
        {"CG", 0, "CGCA", {0}},
        {"CG", 0, "", {}},
        {"CGA", 2, "CG", {}},
        {"T", 0, "ATUGT", {1, 2, 4}},      // T stands for U as well
        {"N", 0, "ANxn-", {0}},            // only upper-case bases match
        {"RCY", 1, "GCTACCACGAC", {1, 4}},
        {"CWG", 0, "CAGCTGCUGCGG", {0, 3, 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MotifMatcher(c.motif, c.offset).get_motif_hits(c.sequence), c.hits)
            << c.motif << " at " << c.offset << " in '" << c.sequence << "'";
    }
}

TEST(MotifMatcher, RejectsLettersOutsideTheIupacTable) {
    // U is refused in a motif, although T in a motif matches U in a sequence.
    for (const char* motif : {"QG", "cg", "CU", "CX"}) {
        EXPECT_THROW(MotifMatcher(motif, 0), std::out_of_range) << motif;
    }
}

TEST(MotifMatcher, LongMotifsMatchLikeShortOnes) {
    // Past 64 letters the matcher takes another road; both must agree with the regex.
    const std::string unit = "ACGTTGCA";
    std::string motif;
    for (int i = 0; i < 9; ++i) motif += unit;                 // 72 letters
    std::string sequence = "GG" + motif + unit + "T" + motif;  // hits at 2, 10 and 83
    // Changed after the sequence was built, which keeps its G there, so K must match it.
    motif[5] = 'K';                                            // G/T/U at an inner position
    const MotifMatcher matcher(motif, 4);
    const test_support::RegexMotifReference reference(motif, 4);
    EXPECT_EQ(matcher.get_motif_hits(sequence), reference.hits(sequence));
    EXPECT_THAT(matcher.get_motif_hits(sequence), ElementsAre(6, 14, 87));
    // 71 letters, one fewer than the motif.
    EXPECT_THAT(matcher.get_motif_hits(motif.substr(1)), IsEmpty());
}

TEST(MotifMatcher, AgreesWithRegexOnRandomSequencesAndMotifs) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(20240611);
    const std::string letters = "ACGTRYSWKMBDHVN";
    const std::string bases = "ACGTUNacgx";  // sequences may hold RNA, N calls and junk
    for (int round = 0; round < 400; ++round) {
        const size_t motif_length = 1 + random() % 6;
        std::string motif;
        for (size_t k = 0; k < motif_length; ++k) motif += letters[random() % letters.size()];
        const size_t offset = random() % motif_length;
        const size_t sequence_length = random() % 300;
        // Mostly A, C, G, T, so that longer motifs still hit.
        std::string sequence;
        for (size_t j = 0; j < sequence_length; ++j) {
            sequence += bases[random() % 8 < 7 ? random() % 4 : random() % bases.size()];
        }
        EXPECT_EQ(MotifMatcher(motif, offset).get_motif_hits(sequence),
                  test_support::RegexMotifReference(motif, offset).hits(sequence))
            << motif << " at " << offset << " in '" << sequence << "'";
    }
}
