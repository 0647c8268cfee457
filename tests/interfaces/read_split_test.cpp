/*
 * Checks how a ReadHolder is cloned, scored and cut in two. called_read() builds one small read
 * whose numbers agree with each other, and the split tests cut it at a base and compare both
 * halves with values worked out by hand from its move table, so a change to that read also changes
 * the expected tables. split_at() keeps the head in the object it is called on and returns the
 * tail, while clone() leaves the original's id alone. The last test spoils one entry at a time and
 * requires a failed split to leave metadata, buffers and coordinator as they were.
 */
#include "interfaces/read_coordinator.h"
#include "interfaces/read_holder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using brim::data_wrappers::v2::DataSetType;
using brim::data_wrappers::v2::Metadata;
using interfaces::ReadHolder;
using interfaces::ReadPriority;

namespace {

// Ids of "parent-read" in the two derivation namespaces, worked out independently.
constexpr const char* PARENT_ID = "parent-read";
// A clone and the head of a split take the first id, the tail of a split takes the second. Both
// follow from PARENT_ID, so changing that text means working out these two again.
constexpr const char* FIRST_DERIVED_ID = "c3a9181a-aa8c-5388-b440-cd4a590b0219";
constexpr const char* SECOND_DERIVED_ID = "0bf22106-6bf6-5c0a-ad19-7524e3414426";

// count is the number of elements, which for a matrix means rows times columns: a 5 x 3 tail comes
// back as 15 bytes in row order.
std::vector<uint8_t> bytes_of(const brim::data_wrappers::v2::DataSetData& ds) {
    const uint8_t* values = ds.get_array<uint8_t>();
    return std::vector<uint8_t>(values, values + ds.count);
}

// Eight called bases over ten trimmed events of five samples each.
ReadHolder called_read() {
    ReadHolder read;
    read.read_tag = 7;
    read.priority = ReadPriority::LOW_PRIORITY;
    auto& m = read.metadata;
    m.insert("strand_id", std::string(PARENT_ID));
    // These counts depend on each other. There are 8 bases for 8 letters and 8 ones in the move
    // table, and 10 trimmed events for its 10 entries. With 5 samples per event, the 12 events
    // last 60 samples and the 10 trimmed ones 50. The 2 events outside the move table are counted
    // to the head after a split.
    m.insert<uint64_t>("sequence_length", 8);
    m.insert<uint64_t>("trimmed_events", 10);
    m.insert<uint64_t>("num_events", 12);
    m.insert<uint64_t>("model_stride", 5);
    m.insert<uint64_t>("duration", 60);
    m.insert<uint64_t>("start_time", 1000);
    m.insert<uint64_t>("trimmed_samples", 4);
    m.insert<uint64_t>("trimmed_duration", 50);
    m.insert<uint64_t>("num_kelburn_events", 3);
    m.insert("base_mod_alphabet", std::string("A C m"));
    read.datasets[dataset::sequence].own(std::string("ACGTTGCA"));
    read.datasets[dataset::qstring].own(std::string("++++5555"));  // values 10 and 20
    // A 1 starts a new base and a 0 stays on the current one. The running sums are 1, 1, 2, 3, 3,
    // 4 and so on, so a split at base 3 falls at event 5, the first whose sum is greater than 3.
    read.datasets[dataset::movement].own(std::vector<uint8_t>{1, 0, 1, 1, 0, 1, 1, 1, 1, 1}, 0, 0);
    // One row of 3 values per base, numbered 0 to 23, so that a value shows which row it came
    // from: the row of base 3 begins with 9.
    std::vector<uint8_t> probabilities(8 * 3);
    std::iota(probabilities.begin(), probabilities.end(), uint8_t{0});
    read.datasets[dataset::base_mod_probs].own(std::move(probabilities), 8, 3);
    read.datasets[dataset::raw_data].own(std::vector<int16_t>(70, 1), 0, 0);
    read.shared_data = std::make_shared<int>(1);
    return read;
}

// A missing key, or one holding another type, fails the test without a null pointer being read.
// The largest 64-bit value is returned then, so the caller's own comparison fails as well.
uint64_t u64(const ReadHolder& read, const std::string& key) {
    uint64_t* value = nullptr;
    EXPECT_TRUE(read.metadata.extract(key, value)) << key;
    return value ? *value : ~0ull;
}

// Runs the calculation on a read that holds just the quality string and the given metadata. The
// fallback of -1 lies below the lowest mean the tests expect, 1, so it can't pass for a result.
float mean_qscore_of(const std::string& qualities, Metadata extra = {}) {
    ReadHolder read;
    read.metadata = std::move(extra);
    read.datasets[dataset::qstring].own(std::string(qualities));
    read.recalculate_mean_qscore();
    float* mean = nullptr;
    EXPECT_TRUE(read.metadata.extract("mean_qscore", mean));
    return mean ? *mean : -1.0f;
}

}  // namespace

TEST(ReadSplitTest, DerivedIdsDependOnlyOnTheParentId) {
    ReadHolder read = called_read();
    const ReadHolder clone = read.clone();
    EXPECT_EQ(clone.get_by_name("strand_id"), FIRST_DERIVED_ID);
    EXPECT_EQ(read.get_by_name("strand_id"), PARENT_ID);

    // The earlier clone did not change the parent's id, so the split derives from the same text
    // and its head gets the very id the clone already has.
    const ReadHolder tail = read.split_at(3);
    EXPECT_EQ(read.get_by_name("strand_id"), FIRST_DERIVED_ID);
    EXPECT_EQ(tail.get_by_name("strand_id"), SECOND_DERIVED_ID);

    // The id's version and variant digits.
    const std::string id = tail.get_by_name("strand_id");
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group and index 19 the
    // first of the fourth. Version 5 is the name-based kind, which is why the ids can be
    // constants.
    EXPECT_EQ(id[14], '5');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(ReadSplitTest, ClonesCopyTheReadAndShareItsCoordinator) {
    ReadHolder read = called_read();
    std::vector<int16_t> outside{4, 5};
    // Filled in field by field instead of through own(), so this data set views memory that
    // belongs to the vector above.
    auto& view = read.datasets[dataset::align_results];
    view.data = outside.data();
    view.type = DataSetType::int16;
    view.element_size = 2;
    view.count = 2;
    // A read starts without a coordinator; the first clone creates it, and later clones join the
    // same one.
    ASSERT_EQ(read.coordinator, nullptr);

    ReadHolder first = read.clone();
    ReadHolder second = read.clone();
    ASSERT_NE(read.coordinator, nullptr);
    EXPECT_EQ(first.coordinator, read.coordinator);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_EQ(first.sub_tag, 1u);
    EXPECT_EQ(second.sub_tag, 2u);
    // This call hands out a number itself. The clones took 1 and 2 and the original stays at 0, so
    // 3 is the next.
    EXPECT_EQ(read.coordinator->add_sub_tag(), 3u);

    EXPECT_EQ(first.read_tag, 7u);
    EXPECT_EQ(first.priority, ReadPriority::LOW_PRIORITY);
    EXPECT_EQ(first.shared_data, read.shared_data);
    EXPECT_EQ(first.datasets.size(), read.datasets.size());
    const auto& sequence = first.datasets.at(dataset::sequence);
    // An owned buffer is duplicated, so the addresses differ while the text is equal.
    EXPECT_NE(sequence.data, read.datasets.at(dataset::sequence).data);
    EXPECT_EQ(sequence.get_string(), "ACGTTGCA");
    EXPECT_EQ(first.datasets.at(dataset::base_mod_probs).rows, 8u);
    // A view stays a view: the clone points to the same outside memory, which therefore has to
    // outlive the clone.
    EXPECT_EQ(first.datasets.at(dataset::align_results).data, outside.data());
    EXPECT_EQ(first.get_by_name("duration"), "60");
}

TEST(ReadSplitTest, CloneWithoutStrandIdChangesNothing) {
    ReadHolder read;
    read.read_tag = 7;
    read.metadata.insert<int32_t>("strand_id", 1);  // present, but not text
    try {
        (void)read.clone();
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'strand_id' not found.");
    }
    // The id is looked up before anything is created, so a clone that fails does not leave a
    // coordinator behind.
    EXPECT_EQ(read.coordinator, nullptr);
}

TEST(ReadSplitTest, MeanQscoreFromTheQualityString) {
    // A quality value is the character code minus 33, so '+' (43) stands for 10.
    EXPECT_NEAR(mean_qscore_of(std::string(10, '+')), 10.0f, 1e-4);
    // Means are kept between 1 and 90: '!' gives 0 and is raised to 1, '~' gives 93 and is lowered
    // to 90. An empty string gets the lower bound.
    EXPECT_EQ(mean_qscore_of(std::string(10, '!')), 1.0f);
    EXPECT_EQ(mean_qscore_of(std::string(10, '~')), 90.0f);
    EXPECT_EQ(mean_qscore_of(""), 1.0f);

    // Values 10 and 20 through a shift of 2 and a scale of 0.5, mapped back afterwards.
    Metadata shifted;
    shifted.insert<float>("qscore_shift", 2.0f);
    shifted.insert<float>("qscore_scale", 0.5f);
    // Each value has the shift taken off and is divided by the scale: (10 - 2) / 0.5 = 16 and (20
    // - 2) / 0.5 = 36. Error probabilities are averaged, not scores, so the mean is about 18.97
    // and maps back to about 11.48.
    const double mean_error = (std::pow(10.0, -1.6) + std::pow(10.0, -3.6)) / 2;
    const double expected = -10.0 * std::log10(mean_error) * 0.5 + 2.0;
    EXPECT_NEAR(mean_qscore_of("+5", shifted), expected, 1e-4);

    // Shift and scale of another type are not used.
    Metadata mistyped;
    mistyped.insert<double>("qscore_shift", 100.0);
    EXPECT_NEAR(mean_qscore_of(std::string(4, '+'), mistyped), 10.0f, 1e-4);

    // Without a quality string no mean is stored, unlike an empty string, which stores 1.
    ReadHolder without;
    without.recalculate_mean_qscore();
    EXPECT_FALSE(without.metadata.exists("mean_qscore"));
}

TEST(ReadSplitTest, SplitCutsDataSetsAndRecomputesCounts) {
    ReadHolder head = called_read();
    // Kept from before the split, so that the later comparison proves the head still holds the
    // same buffer and not an equal copy.
    const void* samples = head.datasets.at(dataset::raw_data).data;
    ReadHolder tail = head.split_at(3);

    EXPECT_EQ(head.datasets.at(dataset::sequence).get_string(), "ACG");
    EXPECT_EQ(tail.datasets.at(dataset::sequence).get_string(), "TTGCA");
    EXPECT_EQ(head.datasets.at(dataset::qstring).get_string(), "+++");
    EXPECT_EQ(tail.datasets.at(dataset::qstring).get_string(), "+5555");
    EXPECT_EQ(bytes_of(head.datasets.at(dataset::movement)), (std::vector<uint8_t>{1, 0, 1, 1, 0}));
    EXPECT_EQ(bytes_of(tail.datasets.at(dataset::movement)), (std::vector<uint8_t>{1, 1, 1, 1, 1}));

    const auto& head_probs = head.datasets.at(dataset::base_mod_probs);
    const auto& tail_probs = tail.datasets.at(dataset::base_mod_probs);
    EXPECT_EQ(head_probs.rows, 3u);
    EXPECT_EQ(head_probs.cols, 3u);
    EXPECT_EQ(tail_probs.rows, 5u);
    EXPECT_EQ(tail_probs.count, 15u);
    // The cut falls after 3 rows of 3 values: the head keeps 0 to 8 and the tail gets 9 to 23.
    std::vector<uint8_t> first(9), last(15);
    std::iota(first.begin(), first.end(), uint8_t{0});
    std::iota(last.begin(), last.end(), uint8_t{9});
    EXPECT_EQ(bytes_of(head_probs), first);
    EXPECT_EQ(bytes_of(tail_probs), last);

    // Raw signal stays with the head alone, untouched.
    EXPECT_EQ(head.datasets.at(dataset::raw_data).data, samples);
    EXPECT_FALSE(tail.datasets.contains(dataset::raw_data));

    // The tail has 10 - 5 = 5 events and the head the other 12 - 5 = 7, so the head lasts 7 x 5 =
    // 35 samples. The tail gets the remaining 60 - 35 = 25 and starts at 1000 + 35. Samples
    // trimmed from the front belong to the head, and num_kelburn_events is reset to 0 in both
    // halves.
    const struct {
        const char* key;
        uint64_t head, tail;
    } counts[] = {
        {"sequence_length", 3, 5},   {"trimmed_events", 5, 5},  {"num_events", 7, 5},
        {"duration", 35, 25},        {"trimmed_duration", 25, 25},
        {"num_kelburn_events", 0, 0}, {"start_time", 1000, 1035}, {"trimmed_samples", 4, 0},
    };
    for (const auto& c : counts) {
        EXPECT_EQ(u64(head, c.key), c.head) << c.key;
        EXPECT_EQ(u64(tail, c.key), c.tail) << c.key;
    }
    EXPECT_NEAR(std::stof(head.get_by_name("mean_qscore")), 10.0f, 1e-4);
    // "+5555" has one error of 0.1 and four of 0.01, a mean of 0.028, which gives a score of about
    // 15.5.
    EXPECT_GT(std::stof(tail.get_by_name("mean_qscore")), 10.0f);

    EXPECT_EQ(tail.read_tag, 7u);
    EXPECT_EQ(tail.priority, ReadPriority::LOW_PRIORITY);
    EXPECT_EQ(tail.sub_tag, 1u);
    EXPECT_EQ(tail.coordinator, head.coordinator);
    EXPECT_EQ(tail.shared_data, head.shared_data);
    EXPECT_EQ(tail.get_by_name("base_mod_alphabet"), "A C m");
}

TEST(ReadSplitTest, SplitAtEitherEnd) {
    ReadHolder at_start = called_read();
    // Two leading zeros make the split at base 0 fall at event 2, where the running sum first
    // exceeds 0. The head then has no bases but still keeps two events.
    at_start.datasets.at(dataset::movement).own(std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 0);
    ReadHolder whole_tail = at_start.split_at(0);
    EXPECT_EQ(at_start.datasets.at(dataset::sequence).get_string(), "");
    EXPECT_EQ(whole_tail.datasets.at(dataset::sequence).get_string(), "ACGTTGCA");
    EXPECT_EQ(bytes_of(at_start.datasets.at(dataset::movement)), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(at_start.datasets.at(dataset::base_mod_probs).count, 0u);
    EXPECT_EQ(whole_tail.datasets.at(dataset::base_mod_probs).count, 24u);
    // The head's quality string is empty, so its mean is the lower bound, written with six
    // decimals.
    EXPECT_EQ(at_start.get_by_name("mean_qscore"), "1.000000");

    // No running sum passes the last base: every event stays with the head.
    ReadHolder at_end = called_read();
    ReadHolder empty_tail = at_end.split_at(8);
    EXPECT_EQ(empty_tail.datasets.at(dataset::sequence).get_string(), "");
    EXPECT_EQ(at_end.datasets.at(dataset::movement).count, 10u);
    EXPECT_EQ(empty_tail.datasets.at(dataset::movement).count, 0u);
    EXPECT_EQ(u64(empty_tail, "trimmed_events"), 0u);
    // The head keeps all 12 events, 12 x 5 = 60 samples, so nothing remains for the tail, which
    // starts at 1000 + 60.
    EXPECT_EQ(u64(at_end, "num_events"), 12u);
    EXPECT_EQ(u64(at_end, "duration"), 60u);
    EXPECT_EQ(u64(empty_tail, "duration"), 0u);
    EXPECT_EQ(u64(empty_tail, "start_time"), 1060u);

    // Without a move table the events also stay with the head.
    ReadHolder no_moves = called_read();
    no_moves.datasets.erase(dataset::movement);
    ReadHolder no_moves_tail = no_moves.split_at(3);
    EXPECT_EQ(u64(no_moves, "trimmed_events"), 10u);
    EXPECT_EQ(u64(no_moves_tail, "trimmed_events"), 0u);
    // The split must not add an empty move table to a read that had none.
    EXPECT_EQ(no_moves_tail.datasets.count(dataset::movement), 0u);
}

// "out_of_range: <text>" or "runtime_error: <text>" of what the call throws.
template <typename Call>
std::string thrown(Call&& call) {
    // The two types are unrelated, so the order of the handlers does not matter. An exception of
    // any other kind passes through and fails the calling test.
    try {
        call();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "nothing thrown";
}

TEST(ReadSplitTest, FailedSplitsLeaveTheReadWhole) {
    struct Case {
        const char* what;
        void (*spoil)(ReadHolder&);
        size_t position;
        const char* error;
    };
    // Each entry spoils one thing and names the exact error. For the last three, the split at
    // event 5 lies beyond 4 trimmed events, the tail's 10 - 5 events are more than 2, and the
    // head's 7 x 5 = 35 samples are more than 30.
    const Case cases[] = {
        {"position beyond the sequence length", [](ReadHolder&) {}, 9,
         "out_of_range: Cannot split read at base 9: the sequence length is 8."},
        {"no duration", [](ReadHolder& r) { r.metadata.remove("duration"); }, 3,
         "out_of_range: Key 'duration' not found."},
        {"duration of another type",
         [](ReadHolder& r) { r.metadata.insert<int32_t>("duration", 60); }, 3,
         "out_of_range: Key 'duration' not found."},
        {"no model stride", [](ReadHolder& r) { r.metadata.remove("model_stride"); }, 3,
         "out_of_range: Key 'model_stride' not found."},
        {"no strand id", [](ReadHolder& r) { r.metadata.remove("strand_id"); }, 3,
         "out_of_range: Key 'strand_id' not found."},
        {"sequence shorter than its length",
         [](ReadHolder& r) { r.datasets.at(dataset::sequence).own(std::string("AC")); }, 3,
         "out_of_range: Cannot split read at base 3: the text holds only 2 bases."},
        {"qualities not text",
         [](ReadHolder& r) { r.datasets.at(dataset::qstring).own(std::vector<uint8_t>(8), 0, 0); }, 3,
         "runtime_error: Data does not view string data."},
        {"probabilities smaller than the matrix",
         [](ReadHolder& r) { r.datasets.at(dataset::base_mod_probs).own(std::vector<uint8_t>(20), 0, 0); }, 3,
         "runtime_error: Cannot split read at base 3: the modified base probabilities hold 20 values, not 8 x 3."},
        {"probabilities of another type",
         [](ReadHolder& r) { r.datasets.at(dataset::base_mod_probs).own(std::vector<int16_t>(24), 0, 0); }, 3,
         "runtime_error: Invalid array type requested."},
        {"no modified base alphabet", [](ReadHolder& r) { r.metadata.remove("base_mod_alphabet"); }, 3,
         "out_of_range: Key 'base_mod_alphabet' not found."},
        {"moves of another type",
         [](ReadHolder& r) { r.datasets.at(dataset::movement).own(std::vector<int16_t>(10), 0, 0); }, 3,
         "runtime_error: Invalid array type requested."},
        {"fewer trimmed events than moves",
         [](ReadHolder& r) { r.metadata.insert<uint64_t>("trimmed_events", 4); }, 3,
         "runtime_error: Cannot split read at base 3: the split falls at event 5 of only 4 trimmed events."},
        {"fewer events than trimmed events",
         [](ReadHolder& r) { r.metadata.insert<uint64_t>("num_events", 2); }, 3,
         "runtime_error: Cannot split read at base 3: the tail's 5 events exceed the read's 2."},
        {"duration shorter than the head",
         [](ReadHolder& r) { r.metadata.insert<uint64_t>("duration", 30); }, 3,
         "runtime_error: Cannot split read at base 3: the head's 7 events of 5 samples exceed the duration of 30 "
         "samples."},
    };
    for (const Case& c : cases) {
        ReadHolder read = called_read();
        c.spoil(read);
        const Metadata before = read.metadata;
        // Buffer addresses are recorded instead of contents, so replacing a data set with an equal
        // copy would also be noticed.
        std::map<dataset, const void*> buffers;
        for (const auto& [key, ds] : read.datasets) {
            buffers[key] = ds.data;
        }

        EXPECT_EQ(thrown([&] { (void)read.split_at(c.position); }), c.error) << c.what;

        EXPECT_TRUE(read.metadata == before) << c.what;
        EXPECT_EQ(read.coordinator, nullptr) << c.what;
        // Stops the test on a difference, since the lookups below would otherwise miss a data set
        // that has disappeared.
        ASSERT_EQ(read.datasets.size(), buffers.size()) << c.what;
        for (const auto& [key, ds] : read.datasets) {
            EXPECT_EQ(ds.data, buffers[key]) << c.what;
        }
    }
}
