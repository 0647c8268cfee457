/*
 * Checks the client-facing Read: its priority mapping, the ownership of its record across moves,
 * replacement and clearing, and the SAM and BED lines written from it. The ownership tests compare
 * against expect_fresh, which defines what an empty read answers, so moved-from, cleared and new
 * reads are held to the same standard. The SAM tests assemble datasets and metadata by hand and
 * then look for single tags or columns in the text, leaving the rest of the line open.
 */
#include "apps/read.h"

#include "interfaces/read_alignment.h"
#include "interfaces/read_holder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using apps::Read;
using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using interfaces::ReadPriority;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Takes the read by const reference, so a moved-from read is queried without first being changed.
// A missing metadata key is expected to give an empty string, not an exception.
void expect_fresh(const Read& read) {
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_EQ(read.get_priority(), Read::MEDIUM_PRIORITY);
    EXPECT_TRUE(read.get_metadata().empty());
    EXPECT_TRUE(read.get_datasets().empty());
    EXPECT_FALSE(read.has_alignment_data());
    EXPECT_EQ(read.get_by_name("read_id"), "");
}

// Fills the tag, the metadata and a dataset, so that a move or clear that forgets one of them can
// be noticed.
Read read_with_id(const std::string& id, uint64_t tag) {
    Read read;
    read.set_read_tag(tag);
    read.get_metadata().insert("read_id", id);
    read.get_datasets()[dataset::sequence].own(std::string("ACGT"));
    return read;
}

void add_bytes(Read& read, dataset key, std::vector<uint8_t> bytes) {
    read.get_datasets()[key].own(std::move(bytes), 0, 0);
}

// A called read of 256 C bases whose i-th base carries the modification with probability byte i,
// so the first probability on its ML tag is the threshold byte the SAM writer was given.
Read read_with_every_probability() {
    Read read;
    read.get_metadata().insert("strand_id", "s1");
    read.get_metadata().insert("read_id", "s1");
    read.get_metadata().insert("base_mod_alphabet", "C m");
    read.get_datasets()[dataset::sequence].own(std::string(256, 'C'));
    read.get_datasets()[dataset::qstring].own(std::string(256, '&'));
    std::vector<uint8_t> probabilities;
    // Each base adds two bytes in the order of the "C m" alphabet, and they sum to 255: base 12
    // gets 243 for C and 12 for m.
    for (int i = 0; i < 256; ++i) {
        probabilities.push_back(static_cast<uint8_t>(255 - i));
        probabilities.push_back(static_cast<uint8_t>(i));
    }
    add_bytes(read, dataset::base_mod_probs, std::move(probabilities));
    return read;
}

// Returns -1 when the tag is absent, which keeps a missing tag apart from a listed probability of
// 0. std::stoi stops at the first comma, so "12,13,14" gives 12.
int first_listed_probability(const std::string& sam_line) {
    const std::string tag = "ML:B:C,";
    const size_t start = sam_line.find(tag);
    if (start == std::string::npos) {
        return -1;
    }
    return std::stoi(sam_line.substr(start + tag.size()));
}

}  // namespace

TEST(Read, NewReadIsEmptyWithMediumPriority) {
    const Read read;
    expect_fresh(read);
    EXPECT_EQ(read.get_readholder().priority, ReadPriority::MEDIUM_PRIORITY);
}

TEST(Read, PriorityIsSetOnlyFromKnownValues) {
    struct Case {
        Read::Priority set;
        ReadPriority stored;
    };
    // Every row starts from HIGH_PRIORITY, so a reset to medium can be told from a value that was
    // ignored: INVALID_PRIORITY stores medium, while the unknown values 5 and -2 leave high in
    // place.
    const std::vector<Case> cases = {
        {Read::HIGH_PRIORITY, ReadPriority::HIGH_PRIORITY},
        {Read::MEDIUM_PRIORITY, ReadPriority::MEDIUM_PRIORITY},
        {Read::LOW_PRIORITY, ReadPriority::LOW_PRIORITY},
        {Read::INVALID_PRIORITY, ReadPriority::MEDIUM_PRIORITY},
        {static_cast<Read::Priority>(5), ReadPriority::HIGH_PRIORITY},  // unchanged
        {static_cast<Read::Priority>(-2), ReadPriority::HIGH_PRIORITY},
    };
    for (const Case& c : cases) {
        Read read;
        read.get_readholder().priority = ReadPriority::HIGH_PRIORITY;
        read.set_priority(c.set);
        EXPECT_EQ(read.get_readholder().priority, c.stored) << static_cast<int>(c.set);
    }
}

TEST(Read, StoredPriorityOutsideTheTableReadsAsInvalid) {
    Read read;
    for (const int stored : {0, 1, 2}) {
        read.get_readholder().priority = static_cast<ReadPriority>(stored);
        EXPECT_EQ(read.get_priority(), static_cast<Read::Priority>(stored));
    }
    // The stored enum can hold numbers without a named priority, so reading it back must check
    // both ends of the range: -1 lies below it, 3 just above.
    for (const int stored : {3, -1, 100}) {
        read.get_readholder().priority = static_cast<ReadPriority>(stored);
        EXPECT_EQ(read.get_priority(), Read::INVALID_PRIORITY) << stored;
    }
    read.get_readholder().priority = static_cast<ReadPriority>(3);
    EXPECT_EQ(apps::to_string(read.get_priority()), "invalid_priority_value");
}

TEST(Read, PriorityTexts) {
    EXPECT_EQ(apps::to_string(Read::HIGH_PRIORITY), "HIGH_PRIORITY");
    EXPECT_EQ(apps::to_string(Read::MEDIUM_PRIORITY), "MEDIUM_PRIORITY");
    EXPECT_EQ(apps::to_string(Read::LOW_PRIORITY), "LOW_PRIORITY");
    for (const int other : {-1, 3, 42, std::numeric_limits<int>::min()}) {
        EXPECT_EQ(apps::to_string(static_cast<Read::Priority>(other)), "invalid_priority_value");
    }
}

TEST(Read, MoveHandsTheRecordOver) {
    Read a = read_with_id("r1", 7);
    // Later checks compare this address, not only the contents: it must survive both moves, which
    // shows that the record itself changes hands and is not copied.
    const ReadHolder* record = &a.get_readholder();

    Read b(std::move(a));
    EXPECT_EQ(&b.get_readholder(), record);
    EXPECT_EQ(b.get_read_tag(), 7u);
    EXPECT_EQ(b.get_by_name("read_id"), "r1");

    // The target already owns a record, so the assignment has to replace "r2" and not merely fill
    // an empty read.
    Read c = read_with_id("r2", 8);
    c = std::move(b);
    EXPECT_EQ(&c.get_readholder(), record);
    EXPECT_EQ(c.get_by_name("read_id"), "r1");

    std::vector<Read> reads;
    // Growing the vector may relocate its elements, so the reads must keep their contents through
    // that as well.
    reads.push_back(std::move(c));
    reads.push_back(read_with_id("r3", 9));
    reads.emplace_back();
    EXPECT_EQ(reads.at(0).get_by_name("read_id"), "r1");
    EXPECT_EQ(reads.at(1).get_read_tag(), 9u);
}

// A moved-from read must not crash a caller who keeps using it: it answers like a new read and
// becomes one when changed.
TEST(Read, MovedFromReadIsSafeToQueryChangeAndDestroy) {
    Read a = read_with_id("r1", 7);
    Read b(std::move(a));
    const Read& moved_from = a;  // NOLINT(bugprone-use-after-move)
    expect_fresh(moved_from);
    EXPECT_EQ(moved_from.get_readholder().read_tag, 0u);
    // Like a new read, it has no strand id to name a SAM line by.
    EXPECT_THROW((void)moved_from.extract_sam_and_bed_lines(5.0f), std::out_of_range);

    // Changing the moved-from read must give it a record of its own; the checks on b show that tag
    // 7 and "r1" stay untouched.
    a.set_read_tag(3);  // NOLINT(bugprone-use-after-move)
    a.get_metadata().insert("read_id", "again");
    EXPECT_EQ(a.get_read_tag(), 3u);
    EXPECT_EQ(a.get_by_name("read_id"), "again");
    EXPECT_EQ(b.get_by_name("read_id"), "r1");
    EXPECT_EQ(b.get_read_tag(), 7u);

    Read c(std::move(b));
    // Clearing comes first here, so the emptied read must accept clear() as well as a later
    // setter.
    b.clear();  // NOLINT(bugprone-use-after-move)
    b.set_priority(Read::LOW_PRIORITY);
    EXPECT_EQ(b.get_priority(), Read::LOW_PRIORITY);

    Read d(std::move(c));
    c = read_with_id("assigned", 1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.get_by_name("read_id"), "assigned");

    Read e(std::move(d));
    // Moving from d a second time passes on emptiness: f starts empty, and assigning it back must
    // leave d like a new read while e keeps "r1".
    Read f(std::move(d));  // NOLINT(bugprone-use-after-move)
    d = std::move(f);
    expect_fresh(d);
    EXPECT_TRUE(d.get_datasets().empty());
    EXPECT_EQ(e.get_by_name("read_id"), "r1");
}

TEST(Read, SetReadholderReplacesTheRecord) {
    Read read = read_with_id("old", 1);
    ReadHolder holder;
    holder.read_tag = 42;
    holder.sub_tag = 3;
    holder.priority = ReadPriority::LOW_PRIORITY;
    holder.metadata.insert("read_id", "new");
    holder.datasets[dataset::raw_data].own(std::vector<int16_t>{1, 2, 3}, 0, 0);

    read.set_readholder(std::move(holder));
    EXPECT_EQ(read.get_read_tag(), 42u);
    EXPECT_EQ(read.get_sub_tag(), 3u);
    EXPECT_EQ(read.get_priority(), Read::LOW_PRIORITY);
    EXPECT_EQ(read.get_by_name("read_id"), "new");
    // The old read held a sequence dataset, so a size of 1 proves that the datasets were replaced
    // and not merged.
    ASSERT_EQ(read.get_datasets().size(), 1u);
    EXPECT_EQ(read.get_datasets().at(dataset::raw_data).get_array<int16_t>()[2], 3);
}

TEST(Read, ClearMakesAFreshRead) {
    Read read = read_with_id("r1", 7);
    read.set_priority(Read::HIGH_PRIORITY);
    read.get_readholder().sub_tag = 2;
    // Without a table here, the check after clear() that no alignment data is left would prove
    // nothing.
    read.get_datasets()[dataset::align_results].own(ReadAlignmentHelper::create_alignment_table(1));
    EXPECT_TRUE(read.has_alignment_data());

    read.clear();
    expect_fresh(read);
}

TEST(Read, ModifiedBaseThresholdInPercent) {
    const Read read = read_with_every_probability();
    // The expected bytes follow percent * 256 / 100, rounded down and held within 0 to 255: 5
    // gives 12.8 and so 12, 50 gives 128, and 100 gives 256 and so 255. Very large values and NaN
    // have no valid integer conversion, so they must be dealt with before converting; NaN counts
    // as 0.
    const std::vector<std::pair<float, int>> cases = {
        {0.0f, 0},    {5.0f, 12},  {50.0f, 128}, {99.9f, 255},
        {100.0f, 255}, {150.0f, 255}, {1e12f, 255}, {-5.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& [percent, threshold] : cases) {
        const auto lines = read.extract_sam_and_bed_lines(percent);
        // Stops before lines[0] would index an empty vector; a read without alignments still gives
        // one line.
        ASSERT_EQ(lines.size(), 1u);
        // Probabilities rise with the base position, so the first one listed is the lowest that
        // passed: for 5 percent, bases 0 to 11 are left out and base 12 leads.
        EXPECT_EQ(first_listed_probability(lines[0].sam_line), threshold) << percent;
        EXPECT_THAT(lines[0].bed_lines, IsEmpty());
    }
}

TEST(Read, MoveTableIsWrittenWhenTheReadHasOne) {
    Read read = read_with_every_probability();
    // The stride alone must not produce the tag; the movement dataset decides.
    read.get_metadata().insert<uint64_t>("model_stride", 5);
    EXPECT_THAT(read.extract_sam_and_bed_lines(50.0f).at(0).sam_line,
                Not(HasSubstr("\tmv:B:c,")));

    // In the tag the stride comes first and the table follows, giving 5,1,0,1; the tab expected
    // after it shows that nothing more is appended.
    add_bytes(read, dataset::movement, {1, 0, 1});
    EXPECT_THAT(read.extract_sam_and_bed_lines(50.0f).at(0).sam_line,
                HasSubstr("\tmv:B:c,5,1,0,1\t"));
}

TEST(Read, AlignedReadGivesOneLinePerAlignmentWithItsBedLines) {
    Read read;
    read.get_metadata().insert("strand_id", "s1");
    read.get_metadata().insert("read_id", "s1");
    read.get_datasets()[dataset::sequence].own(std::string("ACGT"));
    read.get_datasets()[dataset::qstring].own(std::string("&&&&"));
    auto table = ReadAlignmentHelper::create_alignment_table(2);
    // BedHits holds the number of BED lines for each alignment, here 1 and 0. It is a view into
    // the table, so it is filled before the table is moved into the read.
    auto bed_hits = table.view_field<int>("BedHits");
    bed_hits[0] = 1;
    bed_hits[1] = 0;
    read.get_datasets()[dataset::align_results].own(std::move(table));
    read.get_metadata().insert("alignment_sam_record",
                               "s1\t0\tchr1\t11\t60\t4M\t*\t0\t0\tACGT\t&&&&\n"
                               "s1\t2048\tchr2\t21\t20\t4M\t*\t0\t0\tACGT\t&&&&\n");
    // One text holds the BED lines of all alignments, and the BedHits counts share them out in
    // order: the first alignment takes the only line, without its newline, and the second gets
    // none.
    read.get_metadata().insert("alignment_bed_lines", "chr1\t10\t14\n");
    ASSERT_TRUE(read.has_alignment_data());

    const auto lines = read.extract_sam_and_bed_lines(5.0f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0].sam_line, HasSubstr("\tchr1\t11\t"));
    EXPECT_THAT(lines[0].bed_lines, ElementsAre("chr1\t10\t14"));
    EXPECT_THAT(lines[1].sam_line, HasSubstr("\tchr2\t21\t"));
    EXPECT_THAT(lines[1].bed_lines, IsEmpty());
}
