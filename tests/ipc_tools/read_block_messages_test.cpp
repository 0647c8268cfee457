/*
 * Checks how raw reads are turned into request messages. The block count is tested first by
 * itself, then through the messages built from a read one sample too long for a single block, and
 * last for a batch, in which reads travel whole. The messages are inspected through their
 * flatbuffer content, so no server or broker takes part.
 */
#include "ipc_tools/read_block_messages.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

namespace ipc_tools {
namespace {

TEST(RawBlockMessages, BlockCounts) {
    // The count rounds up, with a minimum of one: no samples still make one block, and 512001
    // samples are two blocks of 256000 plus one sample, so three.
    const std::tuple<size_t, size_t, size_t> cases[] = {
            {0, 10, 1}, {1, 10, 1}, {10, 10, 1}, {11, 10, 2}, {256000, 256000, 1}, {256001, 256000, 2},
            {512001, 256000, 3},
    };
    for (const auto& [samples, block_size, blocks] : cases) {
        EXPECT_EQ(raw_block_count(samples, block_size), blocks) << samples << "/" << block_size;
    }
    EXPECT_THROW((void)raw_block_count(10, 0), std::invalid_argument);
    EXPECT_THROW((void)raw_block_count(10, MAX_BLOCK_SIZE + 1), std::invalid_argument);
    EXPECT_EQ(raw_block_count(10, MAX_BLOCK_SIZE), 1u);
}

TEST(RawBlockMessages, ReadOneSampleLongerThanABlockGivesTwoBlocks) {
    const auto read = test_server::make_raw_read(42, 256001);
    const auto messages = create_raw_block_messages(read, 256000, "client-9");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].get_type(), PASS_FIRST_RAW_BLOCK);
    EXPECT_EQ(messages[1].get_type(), PASS_NEXT_RAW_BLOCK);

    const auto* first = messages[0].get_message_data();
    EXPECT_EQ(first->client_uid()->str(), "client-9");
    EXPECT_EQ(first->version()->major(), 21u);
    const auto* first_block = first->content_as_ReadBlockData();
    EXPECT_EQ(first_block->num_blocks(), 2u);
    EXPECT_EQ(first_block->samples()->size(), 256000u);
    // The expected value wraps as the cast does: 255999 does not fit an int16_t and becomes -6145,
    // so the next sample, first of the second block, is -6144.
    EXPECT_EQ(first_block->samples()->Get(255999), static_cast<int16_t>(255999));

    const auto* second = messages[1].get_message_data()->content_as_ReadBlockData();
    EXPECT_EQ(second->block_index(), 1u);
    EXPECT_EQ(second->num_blocks(), 2u);
    ASSERT_EQ(second->samples()->size(), 1u);
    EXPECT_EQ(second->samples()->Get(0), static_cast<int16_t>(256000));
    EXPECT_EQ(second->read_tag(), 42u);

    EXPECT_EQ(create_raw_block_messages(test_server::make_raw_read(1, 256000), 256000, "").size(), 1u);
    EXPECT_THROW((void)create_raw_block_messages(read, 0, ""), std::invalid_argument);
}

TEST(RawBlockMessages, BatchHoldsWholeReadsInOrder) {
    std::vector<interfaces::ReadHolder> reads;
    reads.push_back(test_server::make_raw_read(5, 120));
    reads.push_back(test_server::make_raw_read(6, 300));
    const Message batch = create_read_batch_message(reads, "client-2");
    ASSERT_EQ(batch.get_type(), PASS_READ_BATCH);
    const auto* data = batch.get_message_data()->content_as_ReadBatchData();
    // An absent field reads back as its default, so the accessor could not show that the type was
    // left out. CheckField looks at the table itself; the cast is needed because generated classes
    // inherit Table privately.
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(data)->CheckField(vexil_ipc::ReadBatchData::VT_TYPE));
    ASSERT_EQ(data->reads()->size(), 2u);
    EXPECT_EQ(data->reads()->Get(0)->read_tag(), 5u);
    EXPECT_EQ(data->reads()->Get(0)->samples()->size(), 120u);
    EXPECT_EQ(data->reads()->Get(1)->read_tag(), 6u);
    EXPECT_EQ(data->reads()->Get(1)->num_blocks(), 1u);
    EXPECT_EQ(data->reads()->Get(1)->samples()->size(), 300u);
}

}  // namespace
}  // namespace ipc_tools
