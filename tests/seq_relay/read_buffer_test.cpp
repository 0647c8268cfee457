/*
 * Exercises a ReadBuffer, which takes reads from callers, packs them into message entries for a
 * worker, keeps submitted reads until their results arrive, and hands finished ones back. The
 * usual path is queue_read or queue_reads, then next_read_messages for the front entry,
 * reads_submitted to mark it pushed, read_retrieved or reads_retrieved to finish its reads, and
 * get_reads_out to collect them. Small helpers drive these steps and turn the state into short
 * strings, so that a test can compare a whole queue or output list at once. Tests with blocked
 * callers use the testable_ variants with a Flag, so that the main thread acts once the caller is
 * waiting. The last test runs callers, a worker and a collector against one buffer at the same
 * time.
 */
#include "seq_relay/read_buffer.h"

#include "common/concrete_state_logger.h"
#include "common/trace_test_support.h"
#include "common/trace_testability.h"
#include "ipc_tools/read_block_messages.h"
#include "support/thrown_text.h"
#include "test_server/test_reads.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace seq_relay {
namespace {

using interfaces::ReadHolder;
using interfaces::ReadList;
using morval::utils::concurrency::Flag;
using Result = BufferQueueReadsResult;

// Serves both as the longest raw block and as the capacity of a batch. The sample counts in the
// tests are picked around it: three reads of 80000 make 240000 and fit one batch, a fourth would
// make 320000 and does not.
constexpr size_t BLOCK = 256000;
// Waits that only run out when a test goes wrong.
constexpr size_t LONG_WAIT_MS = 60000;

ReadHolder make_read(uint64_t tag, size_t samples) {
    return test_server::make_raw_read(tag, samples);
}

// Reads tagged 1, 2, 3, ... with these sample counts.
ReadList make_reads(const std::vector<size_t>& samples) {
    ReadList reads;
    uint64_t tag = 1;
    for (const size_t count : samples) {
        reads.push_back(make_read(tag++, count));
    }
    return reads;
}

// The defaults leave enough room that a test which passes no arguments meets neither a full queue
// nor the failure limit.
std::unique_ptr<ReadBuffer> make_buffer(size_t max_entries = 100, size_t max_failures = 10,
                                        size_t block_size = BLOCK) {
    auto buffer = std::make_unique<ReadBuffer>();
    buffer->set_block_size(block_size);
    buffer->set_max_input_queue_size(max_entries);
    buffer->set_max_read_failures(max_failures);
    return buffer;
}

// A buffer with room for one entry, holding it: read 1 of 1000 samples.
std::unique_ptr<ReadBuffer> make_full_buffer() {
    auto buffer = make_buffer(1);
    auto read = test_server::make_raw_read(1, 1000);
    EXPECT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    return buffer;
}

// Returns 0 when the read has no raw data left, which is its state after the buffer accepted it. A
// nonzero count therefore shows that the caller still owns the samples.
size_t raw_samples(const ReadHolder& read) {
    const auto it = read.datasets.find(dataset::raw_data);
    return it == read.datasets.end() ? 0 : it->second.count;
}

// "tag:samples" of each read, in order: shows that a list came back whole and untouched.
std::vector<std::string> contents(const ReadList& reads) {
    std::vector<std::string> result;
    for (const auto& read : reads) {
        result.push_back(std::to_string(read.read_tag) + ":" + std::to_string(raw_samples(read)));
    }
    return result;
}

// The front entry as the worker sees it: "raw <tag> [<block lengths>]" or "batch [<tags>]".
std::string describe_front(ReadBuffer& buffer, std::string* client_uid = nullptr) {
    // The queue must not be empty. An entry is either one batch message or one message per block
    // of a single read, and the text is built across the loop in the second case.
    auto& messages = buffer.next_read_messages();
    std::ostringstream text;
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto* data = messages[i].get_message_data();
        // The id is taken from the first message alone, so a test that cares about the later
        // blocks has to look at them itself.
        if (client_uid != nullptr && i == 0) {
            *client_uid = data->client_uid() != nullptr ? data->client_uid()->str() : "";
        }
        if (messages[i].get_type() == ipc_tools::PASS_READ_BATCH) {
            text << "batch [";
            const auto* reads = data->content_as_ReadBatchData()->reads();
            for (flatbuffers::uoffset_t r = 0; r < reads->size(); ++r) {
                text << (r > 0 ? " " : "") << reads->Get(r)->read_tag();
            }
            text << "]";
            continue;
        }
        const auto* block = data->content_as_ReadBlockData();
        EXPECT_EQ(block->block_index(), i);
        EXPECT_EQ(block->num_blocks(), messages.size());
        // The first block writes the read's tag and the opening bracket, later ones a space, and
        // the last closes the bracket. A read of 600000 samples gives "raw 1 [256000 256000
        // 88000]".
        text << (i == 0 ? "raw " + std::to_string(block->read_tag()) + " [" : " ") << block->samples()->size();
        if (i + 1 == messages.size()) {
            text << "]";
        }
    }
    return text.str();
}

// Pushes every queued entry, as the worker does after the server accepted it.
std::vector<std::string> submit_all(ReadBuffer& buffer, std::vector<std::string>* client_uids = nullptr) {
    std::vector<std::string> entries;
    // Ends because reads_submitted takes the described entry off the queue. The reads stay in the
    // buffer as submitted, so their tags remain in use afterwards.
    while (buffer.num_queued_reads() > 0) {
        std::string uid;
        entries.push_back(describe_front(buffer, &uid));
        if (client_uids != nullptr) {
            client_uids->push_back(uid);
        }
        buffer.reads_submitted();
    }
    return entries;
}

// Tags of the finished reads, "tag" for a read and "tag.sub" for a sub-read, oldest first.
std::vector<std::string> take_out(ReadBuffer& buffer) {
    // get_reads_out appends to the list it is given, so a fresh list shows just what finished
    // since the last collection.
    ReadList out;
    buffer.get_reads_out(out);
    std::vector<std::string> tags;
    for (const auto& read : out) {
        tags.push_back(std::to_string(read.read_tag) +
                       (read.sub_tag != 0 ? "." + std::to_string(read.sub_tag) : std::string()));
    }
    return tags;
}

// Queues a read on an empty queue and pushes it: it is submitted.
void submit_read(ReadBuffer& buffer, uint64_t tag, size_t samples = 1000) {
    // The queue has to be empty beforehand, since reads_submitted pushes the front entry,
    // whichever that is. The read needs at least 100 samples, because a shorter one goes straight
    // to the output and leaves nothing to push. A failing ASSERT leaves this helper, not the test
    // that called it.
    auto read = make_read(tag, samples);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::success);
    buffer.reads_submitted();
}

// Reads submitted in the order of the tags, then queued: a batch of reads 1 and 2, and read 5
// alone.
void hold_reads(ReadBuffer& buffer, const std::vector<uint64_t>& submitted_tags) {
    for (const uint64_t tag : submitted_tags) {
        submit_read(buffer, tag);
    }
    // 80000 + 80000 = 160000 samples share one batch, while 300000 exceed a block and make an
    // entry of their own. The buffer ends up with two entries holding three reads. The submitted
    // reads take no room in the queue, so a limit of 2 is enough.
    auto batch = make_reads({80000, 80000});
    auto single = make_read(5, 300000);
    ASSERT_EQ(buffer.queue_reads(batch, 0), BufferQueueReadsResult::success);
    ASSERT_EQ(buffer.queue_read(single, 0), BufferQueueReadsResult::success);
}

// A sub-read as the called-read reconstruction makes it: a copy of the submitted read.
ReadHolder* add_sub_read(ReadBuffer& buffer, uint64_t read_tag, uint64_t sub_tag) {
    // The parent must still be among the submitted reads, as its metadata is copied from there.
    // The returned pointer refers to the sub-read held by the buffer, not to the local copy, and
    // can be passed on to reads_retrieved.
    const ReadHolder* read = buffer.get_submitted_read_holder(read_tag);
    EXPECT_NE(read, nullptr);
    ReadHolder sub_read;
    sub_read.read_tag = read_tag;
    sub_read.sub_tag = sub_tag;
    sub_read.metadata = read->metadata;
    return buffer.add_temp_sub_read(sub_read);
}

using Strings = std::vector<std::string>;

TEST(ReadBufferQueueing, SingleReadsAreSplitIntoBlocks) {
    struct Case {
        size_t samples;
        Strings entries;
    };
    // 100 samples is the shortest length that is sent at all. BLOCK and BLOCK + 1 pin the
    // boundary: one sample too many opens a second block of length 1. 600000 splits into 2 *
    // 256000 + 88000.
    const Case cases[] = {
            {100, {"raw 1 [100]"}},
            {BLOCK, {"raw 1 [256000]"}},
            {BLOCK + 1, {"raw 1 [256000 1]"}},
            {600000, {"raw 1 [256000 256000 88000]"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.samples);
        auto buffer = make_buffer();
        auto read = make_read(1, entry.samples);
        ASSERT_EQ(buffer->queue_read(read, 0), Result::success);
        // On success the raw data leaves the caller's read, which is how the other tests tell an
        // accepted read from a refused one.
        EXPECT_TRUE(read.datasets.empty());
        EXPECT_EQ(buffer->num_samples_in_queued_reads(), entry.samples);
        EXPECT_EQ(submit_all(*buffer), entry.entries);
    }
    // The second block starts at sample BLOCK.
    auto buffer = make_buffer();
    auto read = make_read(1, BLOCK + 1);
    ASSERT_EQ(buffer->queue_read(read, 0), Result::success);
    const auto* second = buffer->next_read_messages()[1].get_message_data()->content_as_ReadBlockData();
    // The sample values of a made read follow their index, cut to 16 bits. Index 256000 is 3 *
    // 65536 + 59392, which reads as -6144 in an int16_t, so a block that started at the wrong
    // offset would show another value.
    EXPECT_EQ(second->samples()->Get(0), static_cast<int16_t>(BLOCK));
}

TEST(ReadBufferQueueing, ShortReadsGoStraightToTheOutputQueue) {
    auto buffer = make_buffer();
    auto read = make_read(1, 99);
    EXPECT_EQ(buffer->queue_read(read, 0), Result::success);
    // Even a stopped buffer takes a short single read, because that read needs neither a message
    // nor a place in the input queue.
    buffer->set_no_more_data();
    auto second = make_read(2, 99);
    EXPECT_EQ(buffer->queue_read(second, 0), Result::success);
    EXPECT_EQ(buffer->num_queued_reads(), 0u);
    // Reads waiting in the output queue do not count as unprocessed, so this holds before anything
    // has been collected.
    EXPECT_TRUE(buffer->all_reads_processed());
    EXPECT_EQ(take_out(*buffer), (Strings{"1", "2"}));
    // Too short to call, not failed.
    EXPECT_EQ(buffer->num_reads_returned_without_results(), 0u);
}

TEST(ReadBufferQueueing, ListsAreGatheredIntoSingleReadsAndBatches) {
    struct Case {
        const char* name;
        std::vector<size_t> samples;
        Strings entries;
        Strings straight_out;
    };
    // A list is walked in order with one open batch. In the first case read 1 opens it with
    // 100000, read 2 is longer than a block and goes alone, and read 3 would make 300000, so the
    // batch closes with read 1 and read 3 opens the next. A batch closed with one read is sent as
    // raw blocks among the single reads, which come before the batches, but the batch still open
    // at the end stays a batch even with one read.
    const Case cases[] = {
            {"long, longer than a block, short enough to batch",
             {100000, 300000, 200000},
             {"raw 2 [256000 44000]", "raw 1 [100000]", "batch [3]"},
             {}},
            {"three fit one batch", {80000, 80000, 80000}, {"batch [1 2 3]"}, {}},
            {"the fourth starts a batch of its own", {80000, 80000, 80000, 80000}, {"batch [1 2 3]", "batch [4]"}, {}},
            {"a batch closed with one read sends it alone",
             {200000, 100000, 50, 150000},
             {"raw 1 [200000]", "batch [2 4]"},
             {"3"}},
            {"single reads before batches",
             {80000, 80000, 80000, 80000, 300000},
             {"raw 5 [256000 44000]", "batch [1 2 3]", "batch [4]"},
             {}},
            {"exactly a block in a batch", {BLOCK, 100}, {"raw 1 [256000]", "batch [2]"}, {}},
            {"short reads only", {10, 99}, {}, {"1", "2"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto buffer = make_buffer();
        auto reads = make_reads(entry.samples);
        ASSERT_EQ(buffer->queue_reads(reads, 0), Result::success);
        // The whole list is consumed on success, short reads included, although those turn up in
        // the output queue instead of an entry.
        EXPECT_TRUE(reads.empty());
        EXPECT_EQ(submit_all(*buffer), entry.entries);
        EXPECT_EQ(take_out(*buffer), entry.straight_out);
    }
}

TEST(ReadBufferQueueing, CountersCountReadsAndSamplesNotEntries) {
    auto buffer = make_buffer();
    // 1000 + 2000 + 3000 samples form one batch, and the read of 300000 is a second entry. That
    // makes 4 reads, 306000 samples and 2 entries, three numbers that cannot be mistaken for one
    // another.
    auto batch = make_reads({1000, 2000, 3000});
    ASSERT_EQ(buffer->queue_reads(batch, 0), Result::success);
    auto single = make_read(4, 300000);
    ASSERT_EQ(buffer->queue_read(single, 0), Result::success);

    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::detail::ConcreteStateLogger logger(records);
    buffer->report_state(logger);
    std::map<std::string, boost::any> values;
    Strings keys;
    for (const auto& record : records) {
        keys.push_back(record.name);
        values[record.name] = record.value;
    }
    // Names are compared exactly and in order, trailing spaces included, and the lookups below use
    // the same spelling.
    EXPECT_EQ(keys, (Strings{"m_queued_reads (awaiting pushing to server)", "m_num_samples_in_queued_reads",
                             "m_message_queue_in (awaiting sending to server)",
                             "m_submitted_reads (pushed to server not yet pulled)",
                             "m_reads_out (output queue of reads from server)", "m_max_input_queue_size",
                             "m_block_size ", "m_connection_id "}));
    // any_cast demands the exact type, so a counter reported as another integer type throws here
    // even if its value is right.
    const auto number = [&](const char* key) { return boost::any_cast<unsigned long>(values.at(key)); };
    EXPECT_EQ(number("m_queued_reads (awaiting pushing to server)"), 4u);
    EXPECT_EQ(number("m_num_samples_in_queued_reads"), 306000u);
    EXPECT_EQ(number("m_message_queue_in (awaiting sending to server)"), 2u);
    EXPECT_EQ(number("m_max_input_queue_size"), 100u);
    EXPECT_EQ(number("m_block_size "), BLOCK);
    EXPECT_EQ(boost::any_cast<std::string>(values.at("m_connection_id ")), "");

    // The batch was queued first and is pushed first. Its three reads and 6000 samples leave the
    // queue counters together, and read 4 with 300000 samples remains.
    buffer->reads_submitted();
    EXPECT_EQ(buffer->num_queued_reads(), 1u);
    EXPECT_EQ(buffer->num_samples_in_queued_reads(), 300000u);
    EXPECT_EQ(buffer->num_submitted_reads(), 3u);
    EXPECT_FALSE(buffer->all_reads_processed());
}

TEST(ReadBufferLimit, RoomIsCountedInEntriesAndACallQueuesAllItsEntries) {
    auto buffer = make_buffer(1);
    auto reads = make_reads(std::vector<size_t>(10, 200000));  // ten entries: no two fit one batch
    // Room is checked once for the call, not for each entry: the empty queue is below its limit of
    // 1, so ten entries go in together. Splitting the call would leave a caller with half a list
    // accepted.
    ASSERT_EQ(buffer->queue_reads(reads, 0), Result::success);
    EXPECT_EQ(buffer->num_queued_reads(), 10u);

    auto more = make_reads({100});
    // Tags 1 to 10 are held by the buffer, and reusing one would throw instead of reporting a full
    // queue.
    more.front().read_tag = 11;
    EXPECT_EQ(buffer->queue_reads(more, 0), Result::queue_full);
    EXPECT_EQ(contents(more), (Strings{"11:100"}));
    auto single = make_read(20, 1000);
    EXPECT_EQ(buffer->queue_read(single, 0), Result::queue_full);
    EXPECT_EQ(raw_samples(single), 1000u);
}

TEST(ReadBufferLimit, FullQueueWaitsForTheTimeout) {
    constexpr size_t TIMEOUT_MS = 50;
    const auto at_least = std::chrono::milliseconds(TIMEOUT_MS);
    auto full = make_full_buffer();
    // A queue limit of 0 never has room, also for a list of short reads or no reads at all.
    auto none = make_buffer(0);

    // An empty list also waits for room on a full queue, and so does a list made up of short
    // reads, although neither would add an entry. The reads of a call that timed out are still
    // whole.
    const std::vector<std::function<Result()>> calls = {
            [&] {
                auto read = make_read(2, 1000);
                return full->queue_read(read, TIMEOUT_MS);
            },
            [&] {
                ReadList reads;
                return full->queue_reads(reads, TIMEOUT_MS);
            },
            [&] {
                auto reads = make_reads({10, 20});
                const auto result = none->queue_reads(reads, TIMEOUT_MS);
                EXPECT_EQ(contents(reads), (Strings{"1:10", "2:20"}));
                return result;
            },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(calls[i](), Result::queue_full);
        // Just the lower bound is checked, so a slow machine cannot fail the test. Returning early
        // would mean the wait was skipped or cut short.
        EXPECT_GE(std::chrono::steady_clock::now() - start, at_least);
    }
    ReadList empty;
    EXPECT_EQ(make_buffer(1)->queue_reads(empty, 0), Result::success);
    // A short read passed alone is accepted even with a limit of 0, unlike the same kind of read
    // in a list.
    auto short_read = make_read(3, 50);
    EXPECT_EQ(none->queue_read(short_read, 0), Result::success);
}

TEST(ReadBufferLimit, AWaitingCallerQueuesOnceAnEntryIsSubmitted) {
    auto buffer = make_full_buffer();

    Flag waiting;
    Result result = Result::queue_full;
    std::thread caller([&] {
        auto reads = make_reads({80000, 80000});
        // Read 1 is still known to the buffer, also after it has been submitted, so the waiting
        // caller needs other tags.
        reads.front().read_tag = 7;
        reads.back().read_tag = 8;
        result = buffer->testable_queue_reads(reads, LONG_WAIT_MS, &waiting);
    });
    // Without this wait the entry might be submitted before the caller arrives, and the test would
    // pass without anyone having waited.
    waiting.wait();
    buffer->reads_submitted();
    caller.join();
    EXPECT_EQ(result, Result::success);
    EXPECT_EQ(submit_all(*buffer), (Strings{"batch [7 8]"}));
}

TEST(ReadBufferStop, NoMoreDataWakesWaitingCallersWithTheirReads) {
    auto buffer = make_full_buffer();

    Flag single_waiting, list_waiting;
    // Starts from the outcome that must not happen, so a caller that never stored its result is
    // noticed.
    Result single_result = Result::success, list_result = Result::success;
    auto single = make_read(2, 5000);
    // The list mixes a read longer than a block, a short read and two that share a batch. Had it
    // been sorted into those groups for good, it could not come back in its original order as
    // checked below.
    auto list = make_reads({300000, 50, 80000, 80000});
    // Tags become 11 to 14, apart from read 1 in the queue and read 2 of the other caller.
    for (auto& read : list) {
        read.read_tag += 10;
    }
    std::thread single_caller(
            [&] { single_result = buffer->testable_queue_read(single, LONG_WAIT_MS, &single_waiting); });
    std::thread list_caller([&] { list_result = buffer->testable_queue_reads(list, LONG_WAIT_MS, &list_waiting); });
    single_waiting.wait();
    list_waiting.wait();
    buffer->set_no_more_data();
    single_caller.join();
    list_caller.join();

    EXPECT_EQ(single_result, Result::not_accepting_reads);
    EXPECT_EQ(raw_samples(single), 5000u);
    EXPECT_EQ(list_result, Result::not_accepting_reads);
    EXPECT_EQ(contents(list), (Strings{"11:300000", "12:50", "13:80000", "14:80000"}));
    // Stopping refuses new reads but leaves the entry that was already queued, and it is not
    // recorded as a connection error.
    EXPECT_EQ(buffer->num_queued_reads(), 1u);
    EXPECT_EQ(buffer->get_error_state(), ErrorState{});

    auto later = make_reads({1000});
    EXPECT_EQ(buffer->queue_reads(later, 0), Result::not_accepting_reads);
    EXPECT_EQ(contents(later), (Strings{"1:1000"}));
}

TEST(ReadBufferStop, AFailedMessageBuildStopsTheBufferAndKeepsTheReads) {
    // Builders that leave the message of read 7 without a frame, as a failed allocation does.
    const auto standard = ReadMessageBuilders::standard();
    ReadMessageBuilders failing{
            [&](const ReadHolder& read, size_t block_size, const std::string& uid) {
                auto messages = standard.raw_blocks(read, block_size, uid);
                if (read.read_tag == 7) {
                    // Just the last block is spoiled, so one unusable message among several good
                    // ones has to be enough to reject the read.
                    messages.back() = ipc_tools::Message();
                }
                return messages;
            },
            [&](const std::vector<const ReadHolder*>& reads, const std::string& uid) {
                const bool fail = std::any_of(reads.begin(), reads.end(), [](auto* r) { return r->read_tag == 7; });
                return fail ? ipc_tools::Message() : standard.batch(reads, uid);
            }};
    struct Case {
        const char* name;
        std::function<Result(ReadBuffer&, ReadList&)> queue;
        std::vector<size_t> samples;
        std::string text;
    };
    // The lengths steer read 7 onto a different path in each case: passed alone, longer than a
    // block within a list, or short enough to join reads 1, 3, 4, 5 and 6 in a batch. The error
    // text differs by path and so confirms which one was taken.
    const Case cases[] = {
            {"single read",
             [](ReadBuffer& b, ReadList& reads) { return b.queue_read(reads.back(), 0); },
             {1000, 1000, 1000, 1000, 1000, 1000, 300000},
             "Failed to construct IPC message(s) for single read, possibly due to insufficient memory."},
            {"single read of a list",
             [](ReadBuffer& b, ReadList& reads) { return b.queue_reads(reads, 0); },
             {1000, 300000, 1000, 1000, 1000, 1000, 300000},
             "Failed to construct IPC message(s) for read, possibly due to insufficient memory."},
            {"batch",
             [](ReadBuffer& b, ReadList& reads) { return b.queue_reads(reads, 0); },
             {1000, 300000, 1000, 1000, 1000, 1000, 1000},
             "Failed to construct IPC message for read(s), possibly due to insufficient memory."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto buffer = make_buffer();
        buffer->set_message_builders(failing);
        auto reads = make_reads(entry.samples);
        const auto before = contents(reads);
        EXPECT_EQ(entry.queue(*buffer, reads), Result::not_accepting_reads);
        EXPECT_EQ(contents(reads), before);
        EXPECT_EQ(buffer->get_error_state(), (ErrorState{ConnectionError::failed, entry.text}));
        // In the list cases read 2 is longer than a block and its messages can be built, yet it is
        // not queued either: a list goes in whole or not at all.
        EXPECT_EQ(buffer->num_queued_reads(), 0u);
        // The failure outlasts the call. A read that could be built without trouble is refused
        // from now on.
        auto good = make_read(100, 1000);
        EXPECT_EQ(buffer->queue_read(good, 0), Result::not_accepting_reads);
    }
}

TEST(ReadBufferRefusals, AReadThatCannotBeSentLeavesTheWholeListWithTheCaller) {
    struct Case {
        const char* name;
        // Changes the third read of an otherwise good list, so there are reads before and after it
        // that must not slip through.
        std::function<void(ReadHolder&)> spoil;
        std::string text;  // empty: only the kind of exception is checked
        bool invalid_argument = false;
    };
    // Metadata is looked up by key and type, so a value of the wrong type is reported like a
    // missing key. The 32-bit cases use 2^32 + 2, which would shrink to 2 if it were cut: as a tag
    // that names another read of the list, and as a duration it would pass for a short read.
    const Case cases[] = {
            {"no duration", [](ReadHolder& r) { r.metadata.remove("duration"); }, "Key 'duration' not found."},
            {"mistyped key of the block writer",
             [](ReadHolder& r) { r.metadata.insert<double>("daq_scaling", 0.5); }, "Key 'daq_scaling' not found."},
            {"start time of another type", [](ReadHolder& r) { r.metadata.insert<int64_t>("start_time", 5); },
             "Key 'start_time' not found."},
            {"tag beyond 32 bits", [](ReadHolder& r) { r.read_tag = (uint64_t{1} << 32) + 2; },
             "read_tag 4294967298 does not fit in 32 bits."},
            {"duration beyond 32 bits",
             [](ReadHolder& r) { r.metadata.insert<uint64_t>("duration", (uint64_t{1} << 32) + 2); }, ""},
            {"tag twice in the list", [](ReadHolder& r) { r.read_tag = 1; },
             "Read tag 1 appears more than once in the list.", true},
            {"tag twice in the list, once on a short read",
             [](ReadHolder& r) {
                 r.read_tag = 1;
                 // The length that decides whether a read is short comes from this metadata key,
                 // so the read counts as short although it still has 2000 samples.
                 r.metadata.insert<uint64_t>("duration", 50);
             },
             "Read tag 1 appears more than once in the list.", true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto buffer = make_buffer();
        // Batched, batched, spoiled, single.
        auto reads = make_reads({1000, 1000, 2000, 300000});
        entry.spoil(*std::next(reads.begin(), 2));
        const auto before = contents(reads);
        try {
            (void)buffer->queue_reads(reads, 0);
            // Reaching this line means the spoiled list was accepted. An exception of a type not
            // caught below ends the test as a failure too.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::invalid_argument& error) {
            EXPECT_TRUE(entry.invalid_argument) << error.what();
            EXPECT_EQ(error.what(), entry.text);
        } catch (const std::out_of_range& error) {
            EXPECT_FALSE(entry.invalid_argument) << error.what();
            if (!entry.text.empty()) {
                EXPECT_EQ(error.what(), entry.text);
            }
        }
        EXPECT_EQ(contents(reads), before);
        EXPECT_EQ(buffer->num_queued_reads(), 0u);
        // Nothing may have reached the output queue either, which matters for the case with a
        // short read.
        EXPECT_TRUE(take_out(*buffer).empty());

        // The same read passed alone stays with its caller too.
        auto& spoiled = *std::next(reads.begin(), 2);
        // A repeated tag is a fault of the list and not of the read. Passed alone, that read would
        // be accepted, so those two cases are left out.
        if (!entry.invalid_argument) {
            EXPECT_ANY_THROW((void)buffer->queue_read(spoiled, 0));
            EXPECT_EQ(raw_samples(spoiled), 2000u);
        }
        // An exception concerns the one call. The connection is not marked as failed, in contrast
        // to messages that could not be built.
        EXPECT_EQ(buffer->get_error_state(), ErrorState{});
    }
}

TEST(ReadBufferRefusals, ABlockSizeOfZeroRefusesEveryReadToSend) {
    auto buffer = make_buffer(100, 10, 0);
    auto reads = make_reads({1000, 50});
    // The short read in the list needs no block, yet it stays with the caller as well, since the
    // list is refused as a whole.
    EXPECT_THROW((void)buffer->queue_reads(reads, 0), std::invalid_argument);
    EXPECT_EQ(contents(reads), (Strings{"1:1000", "2:50"}));
    EXPECT_THROW((void)buffer->queue_read(reads.front(), 0), std::invalid_argument);
    EXPECT_EQ(raw_samples(reads.front()), 1000u);
}

// A tag names one read until the caller has collected it, so that completed reads come back one
// group per read: queued, submitted, called, too short to send or handed over from an earlier
// buffer, the read keeps its tag, and so does a part of it still on its way.
TEST(ReadBufferRefusals, ATagIsInUseUntilItsReadIsCollected) {
    auto buffer = make_buffer();
    submit_read(*buffer, 1);
    submit_read(*buffer, 4);
    // Read 4 now waits in the output queue while read 1 stays submitted. The remaining steps put
    // each tag into another state: 6 finished with a part outstanding, 2 queued, 3 too short, 5
    // handed over.
    buffer->read_retrieved(4);
    submit_read(*buffer, 6);
    (void)add_sub_read(*buffer, 6, 1);
    // Finishes read 6 before its sub-read, so the tag has to outlive the collection of the read
    // itself.
    buffer->read_retrieved(6);
    auto queued = make_read(2, 1000);
    ASSERT_EQ(buffer->queue_read(queued, 0), Result::success);
    auto short_read = make_read(3, 50);
    ASSERT_EQ(buffer->queue_read(short_read, 0), Result::success);
    ReadList earlier;
    earlier.push_back(make_read(5, 1000));
    // These reads go to the front of the output queue, ahead of read 4 which finished earlier in
    // this buffer.
    buffer->put_back_completed_reads(earlier);

    const auto expect_in_use = [&buffer](uint64_t tag) {
        SCOPED_TRACE(tag);
        EXPECT_TRUE(buffer->tag_in_use(tag));
        const std::string text =
                "Read tag " + std::to_string(tag) + " is in use: a read passed with it has not been collected yet.";
        // Both lengths are needed: 500 samples would be queued, while 50 would bypass the queue,
        // and neither way may skip the tag check.
        for (const size_t samples : {500, 50}) {
            auto read = make_read(tag, samples);
            EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] { (void)buffer->queue_read(read, 0); }),
                      text);
            EXPECT_EQ(raw_samples(read), samples);
            // The first read of the list has a free tag and would be accepted on its own. It must
            // stay with the caller as well when the second one is refused.
            auto reads = make_reads({400, 300000});
            reads.front().read_tag = 10;
            reads.back() = make_read(tag, samples);
            EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] { (void)buffer->queue_reads(reads, 0); }),
                      text);
            EXPECT_EQ(contents(reads), (Strings{"10:400", std::to_string(tag) + ":" + std::to_string(samples)}));
        }
    };
    for (const uint64_t tag : {1, 2, 3, 4, 5, 6}) {
        expect_in_use(tag);
    }

    // Collected: free again, but for read 6, whose sub-read is still being rebuilt.
    EXPECT_EQ(take_out(*buffer), (Strings{"5", "4", "6", "3"}));
    // Read 1 is still submitted and read 2 still queued, so collecting the output did nothing for
    // them.
    for (const uint64_t tag : {1, 2, 6}) {
        expect_in_use(tag);
    }
    for (const uint64_t tag : {3, 4, 5}) {
        EXPECT_FALSE(buffer->tag_in_use(tag)) << tag;
        auto again = make_read(tag, 700);
        EXPECT_EQ(buffer->queue_read(again, 0), Result::success) << tag;
    }
    // The parent has already been collected, so the sub-read goes directly to the output queue
    // instead of waiting for it. The tag is released once that part is collected too.
    buffer->sub_read_retrieved(6, 1);
    expect_in_use(6);
    EXPECT_EQ(take_out(*buffer), (Strings{"6.1"}));
    EXPECT_FALSE(buffer->tag_in_use(6));
    auto again = make_read(6, 50);
    EXPECT_EQ(buffer->queue_read(again, 0), Result::success);
}

// A caller that built its messages for one connection and queues them after the next one began.
TEST(ReadBufferConnection, MessagesBuiltForAnOlderConnectionAreRebuilt) {
    for (const bool as_list : {false, true}) {
        SCOPED_TRACE(as_list ? "queue_reads" : "queue_read");
        auto buffer = make_buffer();
        Flag building, go_on;
        auto builders = ReadMessageBuilders::standard();
        // Copied before raw_blocks is replaced, so the wrapper below calls the standard builder
        // and not itself.
        const auto standard = builders;
        std::atomic<int> calls{0};
        builders.raw_blocks = [&](const ReadHolder& read, size_t block_size, const std::string& uid) {
            // Just the first build is held up. The rebuild for the new connection is the second
            // call and must run through, or the test would not end.
            if (calls++ == 0) {
                building.signal();
                go_on.wait();
            }
            return standard.raw_blocks(read, block_size, uid);
        };
        buffer->set_message_builders(builders);
        buffer->set_connection_id("client-1");

        Result result = Result::queue_full;
        std::thread caller([&] {
            // 300000 samples exceed a block, so both entry points reach raw_blocks and not the
            // batch builder.
            auto reads = make_reads({300000});
            result = as_list ? buffer->queue_reads(reads, 0) : buffer->queue_read(reads.front(), 0);
        });
        building.wait();
        // Runs while the caller is stuck inside the builder, so building must not hold anything
        // that set_connection_id needs. After go_on the caller has finished messages carrying
        // "client-1", which it has to discard.
        buffer->set_connection_id("client-2");
        go_on.signal();
        caller.join();

        ASSERT_EQ(result, Result::success);
        std::string uid;
        EXPECT_EQ(describe_front(*buffer, &uid), "raw 1 [256000 44000]");
        EXPECT_EQ(uid, "client-2");
        // describe_front reported the id of the first block alone, and the second block of 44000
        // samples must carry the new one as well.
        for (const auto& message : buffer->next_read_messages()) {
            EXPECT_EQ(message.get_message_data()->client_uid()->str(), "client-2");
        }
    }
}

TEST(ReadBufferConnection, HeldReadsAreQueuedAgainWithTheNewIdSubmittedFirst) {
    auto buffer = make_buffer();
    hold_reads(*buffer, {30, 10, 20});
    const size_t samples = buffer->num_samples_in_queued_reads();

    buffer->set_connection_id("client-7");
    EXPECT_EQ(buffer->num_submitted_reads(), 0u);
    EXPECT_EQ(buffer->num_queued_reads(), 6u);
    // The queue held 80000 + 80000 + 300000 = 460000 samples, and the three submitted reads of
    // 1000 each raise that to 463000.
    EXPECT_EQ(buffer->num_samples_in_queued_reads(), samples + 3000);
    Strings uids;
    // Submitted reads return to the front ordered by tag, not in the order 30, 10, 20 in which
    // they were pushed. The batch is taken apart, so reads 1 and 2 become entries of their own and
    // the six reads make six entries.
    EXPECT_EQ(submit_all(*buffer, &uids), (Strings{"raw 10 [1000]", "raw 20 [1000]", "raw 30 [1000]",
                                                   "raw 1 [80000]", "raw 2 [80000]", "raw 5 [256000 44000]"}));
    EXPECT_EQ(uids, Strings(6, "client-7"));
}

// A held read whose messages cannot be made again for the new connection must not vanish: the
// connection ends in error and the read comes back without results with the others.
TEST(ReadBufferConnection, AHeldReadThatCannotBeRebuiltEndsTheConnectionAndComesBack) {
    auto buffer = make_buffer();
    hold_reads(*buffer, {7, 8});
    const auto standard = ReadMessageBuilders::standard();
    auto builders = standard;
    builders.raw_blocks = [&](const ReadHolder& read, size_t block_size, const std::string& uid) {
        auto messages = standard.raw_blocks(read, block_size, uid);
        if (read.read_tag == 7) {
            messages.back() = ipc_tools::Message();
        }
        return messages;
    };
    // Installed after hold_reads, so read 7 was queued and submitted normally and fails just when
    // it is rebuilt.
    buffer->set_message_builders(builders);

    buffer->set_connection_id("client-2");
    EXPECT_EQ(buffer->get_error_state(),
              (ErrorState{ConnectionError::failed,
                          "Failed to construct IPC message(s) for requeued read, possibly due to insufficient memory."}));
    buffer->return_held_reads();
    // Both the submitted reads and the queued ones come back, submitted first, and the one that
    // failed keeps its place among them.
    EXPECT_EQ(take_out(*buffer), (Strings{"7", "8", "1", "2", "5"}));
    EXPECT_EQ(buffer->num_queued_reads(), 0u);
}

TEST(ReadBufferConnection, PastTheFailureLimitSubmittedReadsComeBackWithoutResults) {
    auto buffer = make_buffer(100, 10);
    submit_read(*buffer, 1);
    // Each pass loses read 1 once and pushes it again. With a limit of 10 the tenth loss is still
    // tolerated, and the eleventh, caused by client-11 below, is not.
    for (int connection = 1; connection <= 10; ++connection) {
        buffer->set_connection_id("client-" + std::to_string(connection));
        ASSERT_EQ(submit_all(*buffer), (Strings{"raw 1 [1000]"})) << connection;
    }
    // A read submitted only once goes back with it, a queued one is requeued.
    submit_read(*buffer, 2);
    (void)add_sub_read(*buffer, 2, 1);
    // Read 2 has not been retrieved, so its finished part is parked. It is dropped when the read
    // is given up, which is why "2.1" is missing from the output below.
    buffer->sub_read_retrieved(2, 1);
    auto queued = make_read(3, 1000);
    ASSERT_EQ(buffer->queue_read(queued, 0), Result::success);

    buffer->set_connection_id("client-11");
    EXPECT_EQ(take_out(*buffer), (Strings{"1", "2"}));
    EXPECT_EQ(submit_all(*buffer), (Strings{"raw 3 [1000]"}));
    // The counts start again: read 3 survives ten more connections.
    for (int connection = 12; connection <= 21; ++connection) {
        buffer->set_connection_id("client-" + std::to_string(connection));
        ASSERT_EQ(submit_all(*buffer), (Strings{"raw 3 [1000]"})) << connection;
    }
    EXPECT_TRUE(take_out(*buffer).empty());
}

// Sub-reads made for a read that is sent again, given up or lost must not come out later with
// another read under the same tag.
TEST(ReadBufferSubReads, SubReadsGoWithTheirRead) {
    struct Case {
        const char* name;
        size_t max_failures;
        std::function<void(ReadBuffer&)> end_of_read;
        Strings out;
    };
    // With a limit of 0 the first reconnect already gives the read up, while a limit of 10 queues
    // it again. That is why the same call leads to different output in the first two cases.
    const Case cases[] = {
            {"resubmitted", 10, [](ReadBuffer& b) { b.set_connection_id("client-2"); }, {}},
            {"given up", 0, [](ReadBuffer& b) { b.set_connection_id("client-2"); }, {"1"}},
            {"lost by the server", 10, [](ReadBuffer& b) { b.clear_submitted_reads(); }, {"1"}},
            {"connection ended", 10, [](ReadBuffer& b) { b.return_held_reads(); }, {"1"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto buffer = make_buffer(100, entry.max_failures);
        submit_read(*buffer, 1);
        (void)add_sub_read(*buffer, 1, 1);
        buffer->sub_read_retrieved(1, 1);  // parked
        (void)add_sub_read(*buffer, 1, 2);  // still being rebuilt

        entry.end_of_read(*buffer);
        EXPECT_EQ(take_out(*buffer), entry.out);
        // Checked after the reads were collected: the count is a running total that collecting
        // does not lower. A read that is sent again adds nothing to it.
        EXPECT_EQ(buffer->num_reads_returned_without_results(), entry.out.size());
        // Whatever came back, the tag is used again: only the new read and its own parts come out.
        if (buffer->num_queued_reads() > 0) {
            // The resubmitted read is back in the queue and just needs pushing. In the other cases
            // the old read has been collected, its tag is free, and a new read takes it.
            buffer->reads_submitted();
        } else {
            submit_read(*buffer, 1);
        }
        (void)add_sub_read(*buffer, 1, 3);
        buffer->sub_read_retrieved(1, 3);
        buffer->read_retrieved(1);
        EXPECT_EQ(take_out(*buffer), (Strings{"1", "1.3"}));
        // Sub-read 2 was never finished. If it had survived its read, it would still count as
        // outstanding and this would fail.
        EXPECT_TRUE(buffer->all_reads_processed());
    }
}

TEST(ReadBufferRetrieval, FinishedReadsComeOutInOrderWithTheirSubReads) {
    auto buffer = make_buffer();
    auto reads = make_reads({1000, 1000, 1000});
    ASSERT_EQ(buffer->queue_reads(reads, 0), Result::success);
    buffer->reads_submitted();

    (void)add_sub_read(*buffer, 2, 5);
    (void)add_sub_read(*buffer, 2, 6);
    // The parent is not finished yet, so both parts are parked and come out when read 2 is
    // retrieved.
    buffer->sub_read_retrieved(2, 5);
    buffer->sub_read_retrieved(2, 6);
    // Read 3 is finished before read 2 to show that the output follows completion and not the
    // tags.
    buffer->read_retrieved(3);
    buffer->read_retrieved(2);
    // A sub-read that follows its read in a completed batch comes out right after it.
    ReadHolder* late = add_sub_read(*buffer, 1, 4);
    // The pointers are the buffer's own holders for the read and its part. They are handled in the
    // given order, which puts 1.4 behind 1.0.
    buffer->reads_retrieved({buffer->get_submitted_read_holder(1), late});

    ReadList out;
    // A read already in the caller's list shows that collecting appends and does not overwrite.
    out.push_back(make_read(99, 10));
    buffer->get_reads_out(out);
    Strings tags;
    for (const auto& read : out) {
        tags.push_back(std::to_string(read.read_tag) + "." + std::to_string(read.sub_tag));
    }
    // Parked parts follow their read in no promised order, so positions 3 and 4 are compared as a
    // set.
    const Strings sub_reads_of_2(std::next(tags.begin(), 3), std::next(tags.begin(), 5));
    EXPECT_EQ(tags[0], "99.0");
    EXPECT_EQ(tags[1], "3.0");
    EXPECT_EQ(tags[2], "2.0");
    EXPECT_EQ(std::set<std::string>(sub_reads_of_2.begin(), sub_reads_of_2.end()),
              (std::set<std::string>{"2.5", "2.6"}));
    EXPECT_EQ(Strings(std::next(tags.begin(), 5), tags.end()), (Strings{"1.0", "1.4"}));
    EXPECT_TRUE(buffer->all_reads_processed());

    // A second collection finds nothing new and leaves the seven reads in the list alone.
    buffer->get_reads_out(out);
    EXPECT_EQ(out.size(), 7u);
}

TEST(ReadBufferRetrieval, UnknownTagsAreErrorsThatChangeNothing) {
    auto buffer = make_buffer();
    submit_read(*buffer, 1);
    ReadHolder* first = add_sub_read(*buffer, 1, 1);
    // Marks the stored sub-read. Adding the same tag and sub-tag again must return this one
    // unchanged, or the marker would be gone when the sub-read is collected.
    first->metadata.insert("marker", std::string("first"));
    ReadHolder* second = add_sub_read(*buffer, 1, 1);
    EXPECT_EQ(second, first);

    EXPECT_THROW(buffer->read_retrieved(2), std::out_of_range);
    EXPECT_THROW(buffer->sub_read_retrieved(1, 2), std::out_of_range);
    // Looking up an unknown tag gives a null pointer, whereas retrieving one throws.
    EXPECT_EQ(buffer->get_submitted_read_holder(2), nullptr);
    EXPECT_EQ(buffer->num_submitted_reads(), 1u);
    EXPECT_EQ(buffer->num_reads_out(), 0u);

    buffer->sub_read_retrieved(1, 1);
    buffer->read_retrieved(1);
    ReadList out;
    buffer->get_reads_out(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.back().get_by_name("marker"), "first");
}

TEST(ReadBufferRetrieval, HeldReadsCanBeHandedBackWithoutResults) {
    auto buffer = make_buffer(2);
    // The batch and the single read fill both places of the queue, while reads 9 and 4 are
    // submitted and occupy none. Any further caller therefore has to wait.
    hold_reads(*buffer, {9, 4});

    Flag waiting;
    Result result = Result::queue_full;
    std::thread caller([&] {
        auto read = make_read(6, 1000);
        result = buffer->testable_queue_read(read, LONG_WAIT_MS, &waiting);
    });
    waiting.wait();
    buffer->return_held_reads();
    caller.join();
    EXPECT_EQ(result, Result::success);  // the entries that left made room

    // Submitted reads come first, ordered by tag, then the queued ones in queue order. Read 6 was
    // let in by the same call but is not part of what was handed back.
    EXPECT_EQ(take_out(*buffer), (Strings{"4", "9", "1", "2", "5"}));
    EXPECT_EQ(submit_all(*buffer), (Strings{"raw 6 [1000]"}));
}

// The reads handed back without results, for a caller told only that its reads did not all come
// back processed: how many, why, and the first few by tag and read id.
TEST(ReadBufferRetrieval, ReadsHandedBackWithoutResultsAreDescribed) {
    // The limit of 0 lets a single reconnect produce the "given up" reason, so the three reasons
    // can be reached in a few steps.
    auto buffer = make_buffer(100, 0);
    EXPECT_EQ(buffer->describe_reads_returned_without_results(), "");
    submit_read(*buffer, 1);
    buffer->clear_submitted_reads();
    EXPECT_EQ(buffer->describe_reads_returned_without_results(),
              "1 read came back without results (1 lost by the server): tag 1 (read-1)");

    submit_read(*buffer, 2);
    buffer->set_connection_id("client-2");  // a limit of 0 failures: given up at once
    // Tags 3 to 13 are eleven queued reads. With one lost and one given up that makes 13, of which
    // ten are named and "3 more" remain.
    for (uint64_t tag = 3; tag <= 13; ++tag) {
        auto read = make_read(tag, 1000);
        ASSERT_EQ(buffer->queue_read(read, 0), Result::success);
    }
    buffer->return_held_reads();
    std::string names;
    for (uint64_t tag = 1; tag <= 10; ++tag) {
        names += (tag > 1 ? ", tag " : "tag ") + std::to_string(tag) + " (read-" + std::to_string(tag) + ")";
    }
    EXPECT_EQ(buffer->describe_reads_returned_without_results(),
              "13 reads came back without results (1 lost by the server, 1 given up after repeated server "
              "failures, 11 still held when the connection ended): " + names + " and 3 more");
    EXPECT_EQ(buffer->num_reads_returned_without_results(), 13u);
}

TEST(ReadBufferDestruction, WaitingCallersLeaveAtOnce) {
    auto buffer = make_full_buffer();

    Flag first_waiting, second_waiting;
    Result results[2] = {Result::success, Result::success};
    auto reads = make_reads({2000, 3000});
    std::thread one([&] { results[0] = buffer->testable_queue_read(reads.front(), LONG_WAIT_MS, &first_waiting); });
    std::thread two([&] { results[1] = buffer->testable_queue_read(reads.back(), LONG_WAIT_MS, &second_waiting); });
    // Both callers must be inside the buffer before it is destroyed, since a call begun afterwards
    // would use an object that no longer exists.
    first_waiting.wait();
    second_waiting.wait();
    // The destructor has to wake the waiting callers and let them leave before the members they
    // use are gone.
    buffer.reset();
    one.join();
    two.join();
    // Refused, not timed out: the callers were not kept for their whole wait.
    EXPECT_EQ(results[0], Result::not_accepting_reads);
    EXPECT_EQ(results[1], Result::not_accepting_reads);
    EXPECT_EQ(contents(reads), (Strings{"1:2000", "2:3000"}));
}

TEST(ReadBufferTracing, BarcodeKeysThatDoNotGoTogetherAreTraced) {
    // The trace writer and the enabled domains are set through free functions and not on the
    // buffer, so the body runs in its own process, apart from the other tests.
    trace_test::in_own_process([] {
        trace_test::LineCollector collector;
        common::diagnostics::tracing::testability::set_custom_trace_writer(collector.writer());
        common::diagnostics::tracing::testability::set_enabled_trace_domains(
                "hftrace::seq_relay::ReadBuffer::MetadataValidationTrace");
        auto buffer = make_buffer();
        auto read = make_read(1, 1000);
        for (const char* key : {"barcode_arrangement", "barcode_kit", "barcode_variant"}) {
            read.metadata.insert(key, std::string("bc01"));
        }
        // The check reports and does not refuse: a read with an incomplete set of barcode keys is
        // still queued.
        ASSERT_EQ(buffer->queue_read(read, 0), Result::success);
        auto matching = make_read(2, 1000);
        ASSERT_EQ(buffer->queue_read(matching, 0), Result::success);

        const auto lines = collector.lines();
        // The second read has none of the barcode keys, which is consistent, so the one line must
        // come from the first read.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Queuing read to be sent to the server. Missing metadata key, barcode_arrangement "
                                "is present but barcode_score is missing. Read ID: read-1, Read tag: 1, failed "
                                "validation count: 1"),
                  std::string::npos)
                << lines[0];
    });
}

// Callers queue while the worker drains, reconnects and hands reads back, and the caller side
// stops the buffer half-way: every accepted read comes out exactly once, every refused one stays
// with its caller, and every pushed message carries the id of the connection it is pushed on.
TEST(ReadBufferConcurrency, NoReadIsLostOrDuplicated) {
    constexpr uint64_t CALLERS = 4;
    // Reads accepted before the buffer is stopped; the callers go on until they are refused.
    constexpr size_t ACCEPTED_BEFORE_STOP = 160;
    // Three entries make callers run into a full queue often, and blocks of 500 samples split even
    // small reads. The high failure limit lets reads live through many reconnects.
    auto buffer = make_buffer(3, 1000, 500);

    std::atomic<size_t> accepted_count{0};
    std::atomic<bool> callers_done{false};
    std::vector<std::set<uint64_t>> accepted(CALLERS);
    std::vector<size_t> refused_intact(CALLERS, 0), refused(CALLERS, 0);

    std::vector<std::thread> callers;
    for (uint64_t caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            // A caller goes on until its first refusal, so each one ends with exactly one refused
            // call, as checked at the end.
            for (uint64_t round = 0; refused[caller] == 0; ++round) {
                // Four tags are set aside per round and a million per caller: caller 0 in round 3
                // uses 1000012 to 1000014, and round 4 starts at 1000016. Tags stay distinct as
                // long as a caller runs fewer than 250000 rounds.
                const uint64_t tag = (caller + 1) * 1000000 + round * 4;
                if (round % 2 == 0) {
                    // Even rounds give 200 or 800 samples, so some reads fit one block and others
                    // are split into 500 and 300.
                    auto read = make_read(tag, 200 + 300 * (round % 4));
                    const size_t samples = raw_samples(read);
                    Result result;
                    // A full queue leaves the read untouched, so the same object can be offered
                    // again until it is accepted or refused.
                    while ((result = buffer->queue_read(read, 1)) == Result::queue_full) {
                    }
                    if (result == Result::success) {
                        // Each thread writes just its own element of the vectors, which were sized
                        // beforehand, and the main thread reads them after joining.
                        accepted[caller].insert(tag);
                        ++accepted_count;
                    } else {
                        ++refused[caller];
                        refused_intact[caller] += raw_samples(read) == samples;
                    }
                } else {
                    ReadList reads;
                    for (uint64_t i = 0; i < 3; ++i) {
                        // The middle read is short and takes the direct way to the output. The
                        // other two have 150 and 350 samples, together one block.
                        reads.push_back(make_read(tag + i, i == 1 ? 50 : 150 + 100 * i));
                    }
                    Result result;
                    while ((result = buffer->queue_reads(reads, 1)) == Result::queue_full) {
                    }
                    if (result == Result::success) {
                        for (uint64_t i = 0; i < 3; ++i) {
                            accepted[caller].insert(tag + i);
                        }
                        accepted_count += 3;
                    } else {
                        ++refused[caller];
                        refused_intact[caller] += reads.size() == 3;
                    }
                }
            }
        });
    }

    std::multiset<std::string> out;
    std::mutex out_mutex;
    std::atomic<bool> worker_done{false};
    const auto collect = [&] {
        ReadList reads;
        buffer->get_reads_out(reads);
        std::lock_guard<std::mutex> lock(out_mutex);
        for (const auto& read : reads) {
            out.insert(std::to_string(read.read_tag) + "." + std::to_string(read.sub_tag));
        }
    };
    std::thread collector([&] {
        while (!worker_done) {
            collect();
            std::this_thread::yield();
        }
    });

    size_t stale_messages = 0;
    size_t sub_reads = 0;
    int connection = 0;
    std::thread worker([&] {
        std::string id = "client-0";
        buffer->set_connection_id(id);
        std::vector<uint64_t> submitted;
        for (size_t turn = 1;; ++turn) {
            if (buffer->num_queued_reads() > 0) {
                for (const auto& message : buffer->next_read_messages()) {
                    const auto* data = message.get_message_data();
                    // The front entry may have been built by a caller during an earlier
                    // connection. It has to carry the current id by the time the worker sees it.
                    stale_messages += data->client_uid()->str() != id;
                    if (message.get_type() == ipc_tools::PASS_READ_BATCH) {
                        for (const auto* block : *data->content_as_ReadBatchData()->reads()) {
                            submitted.push_back(block->read_tag());
                        }
                    } else if (message.get_type() == ipc_tools::PASS_FIRST_RAW_BLOCK) {
                        submitted.push_back(data->content_as_ReadBlockData()->read_tag());
                    }
                }
                buffer->reads_submitted();
            }
            if (turn % 3 == 0 && !submitted.empty()) {
                const uint64_t tag = submitted.back();
                submitted.pop_back();
                // Two of three retrievals finish a plain read, the rest also bring a sub-read,
                // depending on the tag. The sub-read is passed before its parent here, the reverse
                // of the order in the retrieval test.
                if (tag % 3 == 0) {
                    ReadHolder* sub_read = add_sub_read(*buffer, tag, 1);
                    buffer->reads_retrieved({sub_read, buffer->get_submitted_read_holder(tag)});
                    ++sub_reads;
                } else {
                    buffer->read_retrieved(tag);
                }
            }
            if (turn % 40 == 0) {
                id = "client-" + std::to_string(++connection);
                buffer->set_connection_id(id);
                // Reconnecting takes the submitted reads back into the queue, and they are noted
                // again when pushed. Retrieving a tag from the old notes would throw, as the read
                // is no longer submitted.
                submitted.clear();
            }
            // callers_done is tested first on purpose. Once it is set no read can be added, so a
            // buffer found empty afterwards stays empty. In the other order a read accepted
            // between the two tests could be left behind.
            if (callers_done && buffer->all_reads_processed()) {
                break;
            }
            std::this_thread::yield();
        }
    });

    // Stop the buffer half-way through the callers' work.
    while (accepted_count < ACCEPTED_BEFORE_STOP) {
        std::this_thread::yield();
    }
    // The callers are still queuing or waiting for room at this moment, and this refusal is what
    // ends their loops.
    buffer->set_no_more_data();
    for (auto& caller : callers) {
        caller.join();
    }
    callers_done = true;
    worker.join();
    worker_done = true;
    collector.join();
    // The collector may have made its last pass before the final reads were finished, and finished
    // reads do not keep the worker running. One more pass picks them up.
    collect();

    std::multiset<std::string> expected;
    for (uint64_t caller = 0; caller < CALLERS; ++caller) {
        for (const uint64_t tag : accepted[caller]) {
            expected.insert(std::to_string(tag) + ".0");
            // Not every tag divisible by 3 has a sub-read, as short reads skip the worker. A part
            // is expected if it came out exactly once, so a duplicate shows up as a mismatch, and
            // a lost one is caught by the comparison with sub_reads below.
            if (tag % 3 == 0 && out.count(std::to_string(tag) + ".1") == 1) {
                expected.insert(std::to_string(tag) + ".1");
            }
        }
        EXPECT_EQ(refused[caller], 1u);
        EXPECT_EQ(refused_intact[caller], 1u);
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size() - accepted_count.load(), sub_reads);
    EXPECT_EQ(stale_messages, 0u);
    // Guards against an empty success: the run must have included at least one reconnect and one
    // sub-read for the checks above to mean anything.
    EXPECT_GT(connection, 0);
    EXPECT_GT(sub_reads, 0u);
}

}  // namespace
}  // namespace seq_relay
