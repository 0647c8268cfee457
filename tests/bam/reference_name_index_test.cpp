#include "bam/reference_name_index.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using brim::bam::RefSeq;
using brim::bam::detail::reference_index;
using brim::bam::detail::search_reference_index;
using brim::bam::detail::SEARCHED_REFERENCE_LIST;

// `count` references "ctg0".."ctg<count-1>", with "ctg1" named again at the end.
std::vector<RefSeq> contigs(size_t count) {
    std::vector<RefSeq> refs;
    for (size_t i = 0; i < count; ++i) {
        refs.push_back({"ctg" + std::to_string(i), 100});
    }
    refs.push_back({"ctg1", 100});
    return refs;
}

// Lists searched name by name and lists looked up through the table answer alike.
TEST(ReferenceIndex, AnswersAsASearchFromTheFront) {
    for (const size_t count : {size_t{3}, SEARCHED_REFERENCE_LIST + 1, size_t{5000}}) {
        SCOPED_TRACE(count);
        const auto refs = contigs(count);
        const std::pair<std::string, int32_t> cases[] = {
                {"ctg0", 0},
                {"ctg2", 2},
                {"ctg" + std::to_string(count - 1), static_cast<int32_t>(count - 1)},
                {"ctg1", 1},  // named twice: the first
                {"ctg" + std::to_string(count), -1},
                {"ctg", -1},
                {"ctg00", -1},
                {"*", -1},
                {"", -1},
        };
        for (const auto& [name, expected] : cases) {
            EXPECT_EQ(reference_index(refs, name), expected) << name;
            EXPECT_EQ(search_reference_index(refs, name), name == "*" ? -1 : expected) << name;
        }
    }
}

// Names of every length, in families that differ in a single byte at each position, or by one
// byte more: each is found at its own index, and its near misses are not found.
TEST(ReferenceIndex, NamesDifferingInOneByte) {
    std::vector<RefSeq> refs;
    std::vector<std::string> misses;
    for (size_t length = 1; length <= 25; ++length) {
        const std::string base(length, 'q');
        refs.push_back({base, 100});
        for (size_t at = 0; at < length; ++at) {
            std::string changed = base;
            changed[at] = 'r';
            refs.push_back({changed, 100});
            changed[at] = 's';
            misses.push_back(changed);
        }
        misses.push_back(base + 'x');
        misses.push_back('x' + base);
        misses.push_back(base + '\0');
    }
    ASSERT_GT(refs.size(), SEARCHED_REFERENCE_LIST);
    for (size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(reference_index(refs, refs[i].name), static_cast<int32_t>(i)) << refs[i].name;
    }
    for (const auto& name : misses) {
        EXPECT_EQ(reference_index(refs, name), -1) << name;
    }
}

// The table knows a list by its address and length only; a list changed in place, or other lists
// in turn, still get the answers of a search.
TEST(ReferenceIndex, ListsThatChangeOrAlternate) {
    auto refs = contigs(100);
    ASSERT_EQ(reference_index(refs, "ctg7"), 7);
    std::swap(refs[7].name, refs[60].name);
    refs[8].name = "renamed";
    EXPECT_EQ(reference_index(refs, "ctg7"), 60);
    EXPECT_EQ(reference_index(refs, "ctg60"), 7);
    EXPECT_EQ(reference_index(refs, "ctg8"), -1);
    EXPECT_EQ(reference_index(refs, "renamed"), 8);

    const auto other = contigs(200);
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_EQ(reference_index(other, "ctg150"), 150);
        EXPECT_EQ(reference_index(refs, "ctg150"), -1);
        EXPECT_EQ(reference_index(refs, "renamed"), 8);
    }
}

// Each thread keeps its own table: threads reading against different headers do not disturb
// one another.
TEST(ReferenceIndex, ThreadsWithHeadersOfTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([t, &wrong] {
            const auto refs = contigs(100 + 50 * t);
            for (size_t i = 0; i < 2000; ++i) {
                const size_t at = i % refs.size();
                const int32_t expected = at == refs.size() - 1 ? 1 : static_cast<int32_t>(at);
                wrong[t] += reference_index(refs, refs[at].name) != expected;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
