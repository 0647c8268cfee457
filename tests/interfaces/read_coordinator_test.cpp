/*
 * Exercises a coordinator that hands out sub tags for one read tag, takes finished parts back and
 * releases them together once the whole set is in. A part is built by part(), goes in through
 * complete_read and comes out through get_all_reads, which returns false and leaves the caller's
 * list alone while a tag is still open. The contract policy and violation flag live outside the
 * coordinator, so the test that changes them puts them back.
 */
#include "interfaces/read_coordinator.h"

#include "common/contract.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using common::contract::ContractViolationPolicy;
using interfaces::ReadCoordinator;
using interfaces::ReadHolder;
using interfaces::ReadList;

using test_support::thrown_text;

namespace {

// The sub tag is also stored as metadata, so a test can see that the payload came back with its
// part.
ReadHolder part(uint64_t read_tag, uint64_t sub_tag) {
    ReadHolder read;
    read.read_tag = read_tag;
    read.sub_tag = sub_tag;
    read.metadata.insert<uint64_t>("part", sub_tag);
    return read;
}

// Sets a contract policy for one test and puts the previous one back.
class PolicyScope {
public:
    explicit PolicyScope(ContractViolationPolicy policy)
            : m_previous(common::contract::set_contract_violation_policy(policy)) {}
    // Runs on the early return of a failed ASSERT too, so later tests don't inherit the policy.
    ~PolicyScope() { common::contract::set_contract_violation_policy(m_previous); }

private:
    ContractViolationPolicy m_previous;
};

}  // namespace

TEST(ReadCoordinatorTest, CollectsPartsOnceEveryTagIsComplete) {
    ReadCoordinator coordinator(5);
    ReadList reads;
    // An unrelated entry shows what happens to the list: a refused call keeps it, a successful one
    // replaces it, hence size 2 and not 3 below.
    reads.push_back(part(99, 0));
    EXPECT_FALSE(coordinator.get_all_reads(reads));  // the parent's tag counts
    EXPECT_EQ(reads.size(), 1u);

    EXPECT_EQ(coordinator.add_sub_tag(), 1u);
    // Sub tag 1 comes back before 0, and the list keeps that order of completion.
    coordinator.complete_read(part(5, 1));
    EXPECT_FALSE(coordinator.get_all_reads(reads));
    coordinator.complete_read(part(5, 0));

    ASSERT_TRUE(coordinator.get_all_reads(reads));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads.front().sub_tag, 1u);
    EXPECT_EQ(reads.front().get_by_name("part"), "1");
    EXPECT_EQ(reads.back().sub_tag, 0u);

    // Collected parts are gone: counting starts again.
    EXPECT_FALSE(coordinator.get_all_reads(reads));
    EXPECT_EQ(reads.size(), 2u);
    // Collecting does not withdraw the tags: 0 and 1 are expected again without another
    // add_sub_tag.
    coordinator.complete_read(part(5, 0));
    coordinator.complete_read(part(5, 1));
    EXPECT_TRUE(coordinator.get_all_reads(reads));
}

TEST(ReadCoordinatorTest, RefusesUnknownAndRepeatedSubTags) {
    ReadCoordinator coordinator(5);
    (void)coordinator.add_sub_tag();
    // One drawn tag and the parent's make two, so 0 and 1 are valid and 2 is the first outside.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { coordinator.complete_read(part(5, 2)); }),
              "Tried to completed unexpected sub_tag: read 5 : 2, #tags=2");
    coordinator.complete_read(part(5, 1));
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { coordinator.complete_read(part(5, 1)); }),
              "Tried to completed read twice: read 5 : 1");

    // Neither refusal changed what the coordinator holds.
    ReadList reads;
    EXPECT_FALSE(coordinator.get_all_reads(reads));
    coordinator.complete_read(part(5, 0));
    ASSERT_TRUE(coordinator.get_all_reads(reads));
    EXPECT_EQ(reads.size(), 2u);
}

TEST(ReadCoordinatorTest, AReadOfAnotherTagIsAContractViolationFirst) {
    ReadCoordinator coordinator(5);
    {
        const PolicyScope policy(ContractViolationPolicy::print_and_throw);
        common::contract::testability::clear_violation_flag();
        testing::internal::CaptureStderr();
        // The sub tag is out of range as well, but the violation is reported first.
        bool violated = false;
        // The violation is not a std::exception, so it reaches the second handler; the
        // runtime_error for a bad sub tag would stop at the first and leave violated false.
        try {
            coordinator.complete_read(part(6, 9));
        } catch (const std::exception&) {
        } catch (...) {
            violated = true;
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(violated);
        EXPECT_TRUE(common::contract::testability::contract_violation_occured());
        common::contract::testability::clear_violation_flag();
        EXPECT_NE(printed.find("Contract violation. Tried to complete read on the wrong coordinator: "
                               "5 vs read 6 : 9\ninterfaces/read_holder:341 "
                               "\"m_read_tag == read.read_tag\""),
                  std::string::npos)
            << printed;
    }
    {
        // A policy that lets the caller go on stores the read when the other checks pass.
        const PolicyScope policy(static_cast<ContractViolationPolicy>(3));
        // No sub tag was drawn, so part 0 alone completes the set. It keeps its own read tag 6.
        coordinator.complete_read(part(6, 0));
        ReadList reads;
        ASSERT_TRUE(coordinator.get_all_reads(reads));
        EXPECT_EQ(reads.front().read_tag, 6u);
    }
}

TEST(ReadCoordinatorTest, TagsAndPartsFromManyThreads) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 50;
    auto coordinator = std::make_shared<ReadCoordinator>(3);
    // One list per thread, sized before the threads start, so the pushes need no lock.
    std::vector<std::vector<uint64_t>> drawn(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const uint64_t tag = coordinator->add_sub_tag();
                drawn[t].push_back(tag);
                coordinator->complete_read(part(3, tag));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<uint64_t> tags;
    for (const auto& list : drawn) {
        tags.insert(list.begin(), list.end());
    }
    // 400 distinct tags with smallest 1 and largest 400 leave no room for a gap or a repeat.
    EXPECT_EQ(tags.size(), static_cast<size_t>(THREADS * PER_THREAD));
    EXPECT_EQ(*tags.begin(), 1u);
    EXPECT_EQ(*tags.rbegin(), static_cast<uint64_t>(THREADS * PER_THREAD));

    ReadList reads;
    EXPECT_FALSE(coordinator->get_all_reads(reads));
    // The 400 drawn parts are in; the parent's part 0 makes it 401.
    coordinator->complete_read(part(3, 0));
    ASSERT_TRUE(coordinator->get_all_reads(reads));
    EXPECT_EQ(reads.size(), static_cast<size_t>(THREADS * PER_THREAD + 1));
}
