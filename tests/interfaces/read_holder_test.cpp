/*
 * Checks the life of a read record: what a default one holds, what moving and clearing carry over
 * or drop, how event calls reach the installed recorder and how metadata turns into text.
 * full_read fills the members, and expect_emptied looks at those that own or share something.
 * CountingRecorder reports its destruction through a counter in the test, so a recorder that was
 * handed over can be told from one that was destroyed.
 */
#include "interfaces/read_holder.h"

#include "interfaces/read_coordinator.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using common::diagnostics::timings::EventMode;
using common::diagnostics::timings::ReadEventId;
using common::diagnostics::timings::ReadEventRecorder;
using interfaces::ReadHolder;
using interfaces::ReadPriority;

namespace {

using TimePoints = std::vector<std::chrono::steady_clock::time_point>;

// Records one time stamp per event and counts how many recorders were destroyed.
class CountingRecorder : public ReadEventRecorder {
public:
    explicit CountingRecorder(int* destroyed) : m_destroyed(destroyed) {}
    // Clones count here as well, since clone passes the same counter on.
    ~CountingRecorder() override { ++*m_destroyed; }
    void create_read_event(ReadEventId, EventMode) override {
        m_times.push_back(std::chrono::steady_clock::now());
    }
    const TimePoints& get_timestamps() const override { return m_times; }
    std::unique_ptr<ReadEventRecorder> clone() const override {
        auto copy = std::make_unique<CountingRecorder>(m_destroyed);
        copy->m_times = m_times;
        return copy;
    }

private:
    int* m_destroyed;
    TimePoints m_times;
};

// A read with something in every member.
ReadHolder full_read(uint64_t tag, int* destroyed) {
    ReadHolder read;
    read.read_tag = tag;
    read.priority = ReadPriority::HIGH_PRIORITY;
    read.sub_tag = 3;
    read.metadata.insert("read_id", "read-" + std::to_string(tag));
    read.datasets[dataset::raw_data].own(std::vector<int16_t>(1000, 7), 0, 0);
    read.datasets[dataset::sequence].own(std::string("ACGT"));
    read.shared_data = std::make_shared<int>(static_cast<int>(tag));
    read.coordinator = std::make_shared<interfaces::ReadCoordinator>(tag);
    read.set_event_recorder(std::make_unique<CountingRecorder>(destroyed));
    // The recorder has to be installed first, as an event without one is dropped; the read thus
    // starts with one time stamp.
    read.create_read_event(ReadEventId::read_created, EventMode::instant);
    return read;
}

// Tags and priority are not looked at, because a moved-from record keeps them.
void expect_emptied(const ReadHolder& read) {
    EXPECT_TRUE(read.metadata.empty());
    EXPECT_TRUE(read.datasets.empty());
    EXPECT_EQ(read.coordinator, nullptr);
    EXPECT_EQ(read.shared_data, nullptr);
    EXPECT_EQ(read.event_recorder, nullptr);
}

}  // namespace

TEST(ReadHolderTest, DefaultRecordIsEmpty) {
    const ReadHolder read;
    EXPECT_EQ(read.read_tag, 0u);
    EXPECT_EQ(read.priority, ReadPriority::MEDIUM_PRIORITY);
    // The numeric value is pinned too, so reordering the enumerators shows up here.
    EXPECT_EQ(static_cast<int>(read.priority), 1);
    EXPECT_EQ(read.sub_tag, 0u);
    expect_emptied(read);
}

TEST(ReadHolderTest, MovesTransferTheRecordWithoutCopyingData) {
    int destroyed = 0;
    ReadHolder source = full_read(12, &destroyed);
    // The same buffer address after the moves proves that the samples changed owner and were not
    // copied.
    const void* samples = source.datasets.at(dataset::raw_data).data;
    const auto shared = source.shared_data;
    const auto coordinator = source.coordinator;

    ReadHolder target = full_read(99, &destroyed);
    // Weak pointers leave ownership alone: they expire as soon as the assignment lets go of the
    // target's old objects, which a shared_ptr held here would keep alive.
    const std::weak_ptr<void> previous_shared = target.shared_data;
    const std::weak_ptr<interfaces::ReadCoordinator> previous_coordinator = target.coordinator;
    target = std::move(source);

    // The target's previous record is gone, recorder included.
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(previous_shared.expired());
    EXPECT_TRUE(previous_coordinator.expired());
    EXPECT_EQ(target.coordinator, coordinator);
    EXPECT_EQ(target.read_tag, 12u);
    EXPECT_EQ(target.priority, ReadPriority::HIGH_PRIORITY);
    EXPECT_EQ(target.sub_tag, 3u);
    EXPECT_EQ(target.get_by_name("read_id"), "read-12");
    EXPECT_EQ(target.datasets.at(dataset::raw_data).data, samples);
    EXPECT_EQ(target.datasets.at(dataset::sequence).get_string(), "ACGT");
    EXPECT_EQ(target.shared_data, shared);
    // The one time stamp from full_read arrives with the source's recorder.
    EXPECT_EQ(target.get_timestamps().size(), 1u);

    // The source keeps its tags and priority, nothing else.
    EXPECT_EQ(source.read_tag, 12u);
    EXPECT_EQ(source.priority, ReadPriority::HIGH_PRIORITY);
    EXPECT_EQ(source.sub_tag, 3u);
    expect_emptied(source);
    source.metadata.insert<int32_t>("usable", 1);  // a moved-from record still takes entries

    ReadHolder constructed(std::move(target));
    EXPECT_EQ(constructed.datasets.at(dataset::raw_data).data, samples);
    EXPECT_EQ(constructed.read_tag, 12u);
    expect_emptied(target);
    // Construction has no earlier record to release, so the count stays at 1.
    EXPECT_EQ(destroyed, 1);
}

TEST(ReadHolderTest, SelfMoveKeepsTheRecord) {
    int destroyed = 0;
    ReadHolder read = full_read(5, &destroyed);
    ReadHolder& alias = read;
    // Both sides are the same object here; an assignment that released its target before taking
    // over the source would lose the data and destroy the recorder.
    read = std::move(alias);
    EXPECT_EQ(read.get_by_name("read_id"), "read-5");
    EXPECT_EQ(read.datasets.at(dataset::raw_data).count, 1000u);
    EXPECT_NE(read.event_recorder, nullptr);
    EXPECT_EQ(destroyed, 0);
}

TEST(ReadHolderTest, ClearKeepsSharedDataAndRecorder) {
    int destroyed = 0;
    ReadHolder read = full_read(8, &destroyed);
    // Unlike a moved-from record, a cleared one loses its tags and priority but keeps its shared
    // data and its recorder, time stamp included.
    read.clear();
    EXPECT_EQ(read.read_tag, 0u);
    EXPECT_EQ(read.priority, ReadPriority::MEDIUM_PRIORITY);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_TRUE(read.metadata.empty());
    EXPECT_TRUE(read.datasets.empty());
    EXPECT_EQ(read.coordinator, nullptr);
    EXPECT_NE(read.shared_data, nullptr);
    EXPECT_EQ(read.get_timestamps().size(), 1u);
    EXPECT_EQ(destroyed, 0);
}

TEST(ReadHolderTest, EventHooksForwardToTheInstalledRecorder) {
    ReadHolder read;
    // With no recorder installed the call still returns a valid reference, to an empty list.
    const TimePoints& none = read.get_timestamps();
    EXPECT_TRUE(none.empty());
    read.create_read_event(ReadEventId::read_queued, EventMode::begin);
    EXPECT_EQ(&read.get_timestamps(), &none);

    int destroyed = 0;
    read.set_event_recorder(std::make_unique<CountingRecorder>(&destroyed));
    read.create_read_event(ReadEventId::read_queued, EventMode::begin);
    read.create_read_event(ReadEventId::read_queued, EventMode::end);
    EXPECT_EQ(read.get_timestamps().size(), 2u);

    // Installing another recorder destroys the first one, and its two time stamps go with it.
    read.set_event_recorder(std::make_unique<CountingRecorder>(&destroyed));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(read.get_timestamps().empty());
}

TEST(ReadHolderTest, GetByNameTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const float float_inf = std::numeric_limits<float>::infinity();
    ReadHolder read;
    auto& m = read.metadata;
    m.insert("text", std::string("abc"));
    m.insert("empty_text", std::string());
    m.insert<bool>("yes", true);
    m.insert<bool>("no", false);
    m.insert<float>("float", 1.5f);
    m.insert<double>("double", 0.1);
    // NaN and both infinities come out as a plain 0 without decimals, unlike a finite value such
    // as 1.5, which gives 1.500000.
    m.insert<float>("float_nan", std::numeric_limits<float>::quiet_NaN());
    m.insert<double>("double_nan", std::numeric_limits<double>::quiet_NaN());
    m.insert<float>("float_inf", float_inf);
    m.insert<float>("float_minus_inf", -float_inf);
    m.insert<double>("double_inf", inf);
    m.insert<double>("double_minus_inf", -inf);
    m.insert<double>("double_max", std::numeric_limits<double>::max());
    m.insert<int64_t>("int64", -5);
    // One-byte integers must print as numbers: 65 gives "65" and not the letter A.
    m.insert<uint8_t>("uint8", 65);
    m.insert<int8_t>("int8", -128);
    // The largest 64-bit value, which a detour through a signed type would turn into -1.
    m.insert<uint64_t>("uint64", 18446744073709551615ull);

    // An absent key and an empty text both give an empty string, so the text alone doesn't tell
    // them apart. The expected text for double_max is computed because it has 309 digits before
    // the point.
    const std::pair<const char*, std::string> expected[] = {
        {"absent", ""},
        {"text", "abc"},
        {"empty_text", ""},
        {"yes", "TRUE"},
        {"no", "FALSE"},
        {"float", "1.500000"},
        {"double", "0.100000"},
        {"float_nan", "0"},
        {"double_nan", "0"},
        {"float_inf", "0"},
        {"float_minus_inf", "0"},
        {"double_inf", "0"},
        {"double_minus_inf", "0"},
        {"double_max", std::to_string(std::numeric_limits<double>::max())},
        {"int64", "-5"},
        {"uint8", "65"},
        {"int8", "-128"},
        {"uint64", "18446744073709551615"},
    };
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(read.get_by_name(key), text) << key;
    }
}

TEST(ReadHolderTest, DisplayTags) {
    EXPECT_EQ(ReadHolder::get_display_tag({12, 0}), "read 12 : 0");
    EXPECT_EQ(ReadHolder::get_display_tag({7, 2}), "read 7 : 2");
}
