/*
 * Drives the Message wrapper, which holds a FlatBuffers MessageData root inside a ZeroMQ frame,
 * and checks how it is built, classified, copied, moved, sent and parsed again. Messages come from
 * three sources: the simple constructor, a received frame whose bytes must pass verification, and
 * a finished builder whose buffer the message adopts. The helpers near the top build raw frames
 * for the receive path, while a counting allocator and a socket pair further down follow adopted
 * buffers until they are freed. The closing tests cover the protocol version and the query code
 * carried in a request's value field.
 */
#include "ipc_tools/message.h"

#include "contract_check.h"
#include "ipc_tools/ipc_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace ipc_tools {
namespace {

// Stamped into the messages that finish() builds; the same 21.0.0 is expected from messages the
// library builds itself.
const vexil_ipc::ProtocolVersion VERSION(21, 0, 0);

// A received frame holding a copy of the builder's finished bytes.
zmq::message_t frame_of(flatbuffers::FlatBufferBuilder& builder) {
    // This message_t constructor copies the bytes, so the builder keeps its buffer and can still
    // be handed to Message afterwards.
    return zmq::message_t(builder.GetBufferPointer(), builder.GetSize());
}

zmq::message_t frame_of(const std::vector<uint8_t>& bytes) {
    return zmq::message_t(bytes.data(), bytes.size());
}

// The content table must be complete before this call, because FlatBuffers cannot start one table
// while another is open. Callers meet this by passing Create...().Union() as an argument, which is
// evaluated first. The 0 leaves client_uid out of the message.
void finish(flatbuffers::FlatBufferBuilder& builder, vexil_ipc::Content type, flatbuffers::Offset<void> content) {
    vexil_ipc::FinishMessageDataBuffer(builder, vexil_ipc::CreateMessageData(builder, &VERSION, 0, type, content));
}

// Asks the vtable whether the field was stored at all. The generated scalar accessors cannot show
// this, since they return the default for an absent field. The table may be passed as an untyped
// content pointer.
bool has_field(const void* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// One simple type and its wire form. The request flag picks SimpleRequestData or SimpleReplyData,
// and code is the number within that table's own enum, so CONNECT and CONNECTED can both be 0.
struct SimpleTypeCase {
    MessageType type;
    bool request;
    int32_t code;
};

// Requests use codes 0 to 14 and replies 0 to 18, which gives 15 + 19 = 34 rows. A new simple type
// needs a row here and a new count in the test below.
const SimpleTypeCase SIMPLE_TYPES[] = {
        {CONNECT, true, 0},           {DISCONNECT, true, 1},
        {TERMINATE, true, 2},         {GET_STATISTICS, true, 3},
        {LOAD_CONFIG, true, 4},       {GET_CONFIGS, true, 5},
        {GET_FIRST_CALLED_BLOCK, true, 6}, {GET_NEXT_CALLED_BLOCK, true, 7},
        {LOAD_INDEX, true, 8},        {GET_INDICES, true, 9},
        {LOAD_BED, true, 10},         {GET_BARCODE_KITS, true, 11},
        {HEARTBEAT_PING, true, 12},   {QUERY, true, 13},
        {NO_MORE_DATA, true, 14},     {CONNECTED, false, 0},
        {DISCONNECTED, false, 1},     {SHUTTING_DOWN, false, 2},
        {INVALID_CONFIG, false, 3},   {INVALID_BARCODE_KIT, false, 4},
        {CLIENT_NOT_RECOGNISED, false, 5}, {RAW_BLOCK_ACCEPTED, false, 6},
        {BATCH_ACCEPTED, false, 7},   {NOT_READY, false, 8},
        {NONE_PENDING, false, 9},     {BAD_REQUEST, false, 10},
        {INVALID_INDEX, false, 11},   {INVALID_BED, false, 12},
        {HEARTBEAT_ECHO, false, 13},  {RESPONSE, false, 14},
        {LOADING, false, 15},         {SUCCESS, false, 16},
        {REQUEST_FAILED, false, 17},  {INVALID_ALIGNER_OPTIONS, false, 18},
};

TEST(MessageType, EverySimpleTypeBuildsAndClassifiesBackToItself) {
    ASSERT_EQ(std::size(SIMPLE_TYPES), 34u);
    for (const auto& entry : SIMPLE_TYPES) {
        SCOPED_TRACE(message_type_as_string(entry.type));
        // The uid, value and text are all non-default so that they are really stored; an empty
        // text or uid would be left out and its accessor would return null.
        const Message built(entry.type, "uid", 7, "text");
        EXPECT_EQ(built.get_type(), entry.type);

        // Received from the wire, the same bytes give the same type and fields.
        Message sent = built.copy();
        zmq::message_t frame;
        // Transferring empties the source, which is why a copy is sent and the const original is
        // left alone.
        sent.transfer_to_zmq(frame);
        const Message parsed(std::move(frame));
        ASSERT_EQ(parsed.get_type(), entry.type);
        const auto* data = parsed.get_message_data();
        EXPECT_EQ(data->client_uid()->str(), "uid");
        if (entry.request) {
            const auto* content = data->content_as_SimpleRequestData();
            // The typed accessor returns null when the union tag names another table, so this
            // assertion proves the request or reply choice and guards the reads that follow.
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(static_cast<int32_t>(content->type()), entry.code);
            EXPECT_EQ(content->value(), 7u);
            EXPECT_EQ(content->text()->str(), "text");
        } else {
            const auto* content = data->content_as_SimpleReplyData();
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(static_cast<int32_t>(content->type()), entry.code);
            EXPECT_EQ(content->value(), 7u);
            EXPECT_EQ(content->text()->str(), "text");
        }
        const auto version = parsed.get_protocol_version();
        EXPECT_EQ(version.major(), 21u);
        EXPECT_EQ(version.minor(), 0u);
        EXPECT_EQ(version.patch(), 0u);
    }
}

TEST(MessageType, NonSimpleTypesAreRefusedBySimpleConstructor) {
    // These ten named types and the 34 simple ones make 44 in total. The values 44 and -1 have no
    // enumerator, and message_type_as_string calls both unknown.
    const std::initializer_list<int> refused = {UNSET, INVALID_PROTOCOL, RETURN_STATISTICS, RETURN_CONFIGS,
                                                PASS_FIRST_RAW_BLOCK, PASS_NEXT_RAW_BLOCK, PASS_READ_BATCH,
                                                RETURN_FIRST_CALLED_BLOCK, RETURN_NEXT_CALLED_BLOCK,
                                                RETURN_COMPLETED_BATCH, 44, -1};
    for (const int value : refused) {
        SCOPED_TRACE(value);
        // Caught by hand instead of with EXPECT_THROW so that the text can be compared. FAIL()
        // returns from the test, so the first type that is wrongly accepted ends the loop.
        try {
            Message(static_cast<MessageType>(value), "", 0, "");
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid MessageType for simple message constructor.");
        }
    }
}

TEST(MessageType, NamesAndVersion) {
    EXPECT_EQ(message_type_as_string(UNSET), "UNSET");
    EXPECT_EQ(message_type_as_string(PASS_FIRST_RAW_BLOCK), "PASS_FIRST_RAW_BLOCK");
    EXPECT_EQ(message_type_as_string(NO_MORE_DATA), "NO_MORE_DATA");
    EXPECT_EQ(message_type_as_string(static_cast<MessageType>(44)), "<unknown>");
    EXPECT_EQ(message_type_as_string(static_cast<MessageType>(-1)), "<unknown>");
    EXPECT_EQ(current_version_as_string(), "21.0.0");
}

// FlatBuffers skips scalars equal to their default. HEARTBEAT_PING has code 12, so its type is
// stored, while value 0 and the empty strings leave no field behind.
TEST(Message, SimpleMessageWritesNoDefaultsOrEmptyStrings) {
    const Message ping(HEARTBEAT_PING, "", 0, "");
    const auto* data = ping.get_message_data();
    EXPECT_FALSE(has_field(data, vexil_ipc::MessageData::VT_CLIENT_UID));
    const auto* content = data->content_as_SimpleRequestData();
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(has_field(content, vexil_ipc::SimpleRequestData::VT_TYPE));
    EXPECT_FALSE(has_field(content, vexil_ipc::SimpleRequestData::VT_VALUE));
    EXPECT_FALSE(has_field(content, vexil_ipc::SimpleRequestData::VT_TEXT));

    // CONNECT is code 0: no type field at all.
    const Message connect(CONNECT, "", 0, "");
    EXPECT_FALSE(has_field(connect.get_message_data()->content(), vexil_ipc::SimpleRequestData::VT_TYPE));
    EXPECT_EQ(connect.get_type(), CONNECT);
}

TEST(Message, TextStopsAtNulButClientUidKeepsAllBytes) {
    // The explicit length of 5 keeps the embedded zero byte; without it the std::string would
    // already end after "ab" and the test would show nothing about Message.
    const std::string text("ab\0cd", 5);
    const std::string uid("u\0v", 3);
    const Message message(LOAD_CONFIG, uid, 0, text);
    const auto* data = message.get_message_data();
    EXPECT_EQ(data->content_as_SimpleRequestData()->text()->str(), "ab");
    EXPECT_EQ(data->client_uid()->str(), uid);
}

TEST(Message, ReceivedFrameEdgeCases) {
    {
        // A frame needs 8 bytes to hold the 4-byte root offset and the 4-byte identifier. With 7
        // it is treated as no message at all: type UNSET, empty, and no exception.
        const std::vector<uint8_t> seven = {1, 2, 3, 4, '0', '0', '2'};
        auto frame = frame_of(seven);
        const Message message(std::move(frame));
        EXPECT_EQ(message.get_type(), UNSET);
        EXPECT_TRUE(message.empty());
        EXPECT_EQ(frame.size(), 7u);  // the caller keeps its frame
    }
    {
        // The identifier ends in 22 where 21 is expected, and that decides the result before the
        // root is looked at. The same root offset of 8 with the expected identifier throws in the
        // list below.
        const std::vector<uint8_t> foreign = {8, 0, 0, 0, '0', '0', '2', '2'};
        auto frame = frame_of(foreign);
        const Message message(std::move(frame));
        EXPECT_EQ(message.get_type(), INVALID_PROTOCOL);
        EXPECT_TRUE(message.empty());
        EXPECT_EQ(frame.size(), 8u);
    }
    // These carry the expected identifier, so they reach verification. Offsets are little-endian:
    // the first root is 65535 in an 8-byte frame, and the second is 8, exactly the frame's size.
    // In the third the root is at 12 and its vtable at 12 - 4 = 8, where the bytes de ad give a
    // vtable length of 44510 in a 16-byte frame.
    const std::vector<std::vector<uint8_t>> invalid = {
            {0xff, 0xff, 0, 0, '0', '0', '2', '1'},                   // root outside the frame
            {8, 0, 0, 0, '0', '0', '2', '1'},                         // root at the end
            {12, 0, 0, 0, '0', '0', '2', '1', 0xde, 0xad, 0xbe, 0xef, 4, 0, 0, 0},  // vtable outside
    };
    for (const auto& bytes : invalid) {
        auto frame = frame_of(bytes);
        try {
            const Message message(std::move(frame));
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid MessageData in Message.");
        }
    }
}

// An absent type field reads as 0, so a table without one is classified as the first type of its
// family. A code beyond the known range still passes verification, because it is only a scalar,
// and must give UNSET instead of an exception.
TEST(Message, ClassifiesAbsentFieldsAsDefaultsAndOutOfRangeCodesAsUnset) {
    struct Case {
        const char* name;
        std::function<void(flatbuffers::FlatBufferBuilder&)> build;
        MessageType expected;
    };
    using B = flatbuffers::FlatBufferBuilder;
    const std::vector<Case> cases = {
            {"request without type",
             [](B& b) {
                 finish(b, vexil_ipc::Content_SimpleRequestData, vexil_ipc::CreateSimpleRequestData(b).Union());
             },
             CONNECT},
            {"reply without type",
             [](B& b) { finish(b, vexil_ipc::Content_SimpleReplyData, vexil_ipc::CreateSimpleReplyData(b).Union()); },
             CONNECTED},
            {"block without type",
             [](B& b) { finish(b, vexil_ipc::Content_ReadBlockData, vexil_ipc::CreateReadBlockData(b).Union()); },
             PASS_FIRST_RAW_BLOCK},
            {"batch without type",
             [](B& b) { finish(b, vexil_ipc::Content_ReadBatchData, vexil_ipc::CreateReadBatchData(b).Union()); },
             PASS_READ_BATCH},
            {"empty config data",
             [](B& b) { finish(b, vexil_ipc::Content_ConfigData, vexil_ipc::CreateConfigData(b).Union()); },
             RETURN_CONFIGS},
            {"empty statistics",
             [](B& b) { finish(b, vexil_ipc::Content_ServerStats, vexil_ipc::CreateServerStats(b).Union()); },
             RETURN_STATISTICS},
            {"request code 15",
             [](B& b) {
                 // Request codes end at 14, so 15 is the first value past the range.
                 finish(b, vexil_ipc::Content_SimpleRequestData,
                        vexil_ipc::CreateSimpleRequestData(b, static_cast<vexil_ipc::SimpleRequestType>(15)).Union());
             },
             UNSET},
            {"request code -1",
             [](B& b) {
                 // A negative code catches a range check that tests only the upper bound.
                 finish(b, vexil_ipc::Content_SimpleRequestData,
                        vexil_ipc::CreateSimpleRequestData(b, static_cast<vexil_ipc::SimpleRequestType>(-1)).Union());
             },
             UNSET},
            {"reply code 19",
             [](B& b) {
                 // Reply codes end at 18, so 19 is the first value past the range.
                 finish(b, vexil_ipc::Content_SimpleReplyData,
                        vexil_ipc::CreateSimpleReplyData(b, static_cast<vexil_ipc::SimpleReplyType>(19)).Union());
             },
             UNSET},
            {"block type 4",
             [](B& b) {
                 finish(b, vexil_ipc::Content_ReadBlockData,
                        vexil_ipc::CreateReadBlockData(b, static_cast<vexil_ipc::ReadBlockType>(4)).Union());
             },
             UNSET},
            {"called block type 3",
             [](B& b) {
                 // No called block is attached: the type field alone decides the classification.
                 finish(b, vexil_ipc::Content_ReadBlockData,
                        vexil_ipc::CreateReadBlockData(b, vexil_ipc::ReadBlockType_next_called_block).Union());
             },
             RETURN_NEXT_CALLED_BLOCK},
            {"batch type 2",
             [](B& b) {
                 finish(b, vexil_ipc::Content_ReadBatchData,
                        vexil_ipc::CreateReadBatchData(b, static_cast<vexil_ipc::ReadBatchType>(2)).Union());
             },
             UNSET},
            {"batch type -1",
             [](B& b) {
                 finish(b, vexil_ipc::Content_ReadBatchData,
                        vexil_ipc::CreateReadBatchData(b, static_cast<vexil_ipc::ReadBatchType>(-1)).Union());
             },
             UNSET},
            {"completed batch",
             [](B& b) {
                 finish(b, vexil_ipc::Content_ReadBatchData,
                        vexil_ipc::CreateReadBatchData(b, vexil_ipc::ReadBatchType_completed_batch).Union());
             },
             RETURN_COMPLETED_BATCH},
            {"no content", [](B& b) { finish(b, vexil_ipc::Content_NONE, 0); }, UNSET},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case is built twice because the two paths treat the builder differently. The
        // received path copies its bytes and verifies them, while Message(builder) takes the
        // buffer itself. Both must reach the same type.
        flatbuffers::FlatBufferBuilder received_builder;
        entry.build(received_builder);
        EXPECT_EQ(Message(frame_of(received_builder)).get_type(), entry.expected);
        flatbuffers::FlatBufferBuilder adopted_builder;
        entry.build(adopted_builder);
        EXPECT_EQ(Message(adopted_builder).get_type(), entry.expected);
    }
}

// Covers a union tag that is set while its table is missing. The loop starts one past Content_MIN
// to skip the tag for no content, which the previous test covers.
TEST(Message, AbsentContentTableIsUnsetAndNeverRead) {
    for (int type = vexil_ipc::Content_MIN + 1; type <= vexil_ipc::Content_MAX; ++type) {
        SCOPED_TRACE(type);
        flatbuffers::FlatBufferBuilder builder;
        // A zero offset is not written, so the content field is absent although the tag names a
        // table.
        finish(builder, static_cast<vexil_ipc::Content>(type), 0);
        const Message message(frame_of(builder));
        EXPECT_EQ(message.get_type(), UNSET);
        // UNSET does not imply empty: the frame is still held and its root can be read, unlike the
        // 7-byte frame above.
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.get_message_data()->content(), nullptr);
    }
}

TEST(Message, UnknownContentTypeIsUnsetWhenBuiltAndInvalidWhenReceived) {
    flatbuffers::FlatBufferBuilder builder;
    finish(builder, static_cast<vexil_ipc::Content>(7), vexil_ipc::CreateSimpleRequestData(builder).Union());
    // The bytes must be copied out first, since the adoption on the next line takes the buffer
    // away from the builder.
    const auto frame = frame_of(builder);
    EXPECT_EQ(Message(builder).get_type(), UNSET);
    // The frame is const and cannot be moved from, so a fresh message_t is made from its bytes.
    // Classification alone would give UNSET, but the receive path rejects a tag it does not know.
    EXPECT_THROW(Message(zmq::message_t(frame.data(), frame.size())), std::runtime_error);
}

// Shows that verification descends from the root through the block, the called block and the
// vector of alignment results down to a string.
TEST(Message, NestedStringWithoutTerminatorFailsVerification) {
    flatbuffers::FlatBufferBuilder builder;
    // Children are built before their parents: the string, then the alignment result, the vector,
    // the called block and last the block table.
    const auto genome = builder.CreateString("chr1");
    std::vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>> hits = {
            vexil_ipc::CreateAlignmentResults(builder, genome)};
    const auto called = vexil_ipc::CreateCalledBlockData(builder, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         builder.CreateVector(hits));
    // Opens the block table, so the called block has to be finished by now. Using the table
    // builder allows just these two fields to be set.
    vexil_ipc::ReadBlockDataBuilder block(builder);
    block.add_called_block(called);
    block.add_block_type(vexil_ipc::ReadBlockType_first_called_block);
    finish(builder, vexil_ipc::Content_ReadBlockData, block.Finish().Union());

    std::vector<uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    // Baseline: the untouched bytes are accepted, so the later exception can only come from the
    // one byte changed below.
    ASSERT_EQ(Message(frame_of(bytes)).get_type(), RETURN_FIRST_CALLED_BLOCK);
    // Overwrite the genome's terminator.
    const auto position = std::search(bytes.begin(), bytes.end(), std::begin("chr1"), std::end("chr1") - 1);
    ASSERT_NE(position, bytes.end());
    // "chr1" fills indexes 0 to 3, so index 4 is the zero byte that the FlatBuffers verifier
    // requires after a string.
    position[4] = 'X';
    EXPECT_THROW(Message(frame_of(bytes)), std::runtime_error);
}

// A received frame may start at an address unsuitable for FlatBuffers reads. The message then
// reads from an aligned copy, made once and kept for later calls.
TEST(Message, MisalignedFrameIsReadFromACachedAlignedCopy) {
    const Message built(LOAD_CONFIG, "client", 3, "config");
    Message sent = built.copy();
    zmq::message_t original;
    sent.transfer_to_zmq(original);

    // The storage is aligned to 16, so adding 8 gives an address that is a multiple of 8 but not
    // of 16. It is static because the frame built below refers to it without owning it.
    alignas(16) static uint8_t storage[1024];
    ASSERT_LE(original.size() + 8, sizeof(storage));
    uint8_t* misaligned = storage + 8;
    std::memcpy(misaligned, original.data(), original.size());
    // With a null free function ZeroMQ uses the memory in place, which keeps the chosen
    // misalignment. The constructor taking only pointer and size would copy to an address of its
    // own.
    const Message received(zmq::message_t(misaligned, original.size(), nullptr, nullptr));

    const auto* root = received.get_message_data();
    const auto* address = reinterpret_cast<const uint8_t*>(root);
    // A root outside the original byte range shows that a copy is being read; the next check, for
    // an equal pointer, shows that a second call does not make another.
    EXPECT_TRUE(address < misaligned || address >= misaligned + original.size());
    EXPECT_EQ(received.get_message_data(), root);
    EXPECT_EQ(root->content_as_SimpleRequestData()->text()->str(), "config");
}

TEST(Message, EmptyMessageOperations) {
    Message empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.get_type(), UNSET);
    // Reading the root of an empty message throws, whereas asking for its version quietly gives
    // zeros.
    EXPECT_THROW((void)empty.get_message_data(), std::runtime_error);
    EXPECT_EQ(empty.get_protocol_version().major(), 0u);

    const Message copied = empty.copy();
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(copied.get_type(), UNSET);

    // Starts with content so that the size of 0 afterwards proves the old frame was replaced and
    // not just left untouched.
    zmq::message_t out(std::string_view("previous"));
    empty.transfer_to_zmq(out);
    EXPECT_EQ(out.size(), 0u);
}

TEST(Message, CopyTransferAndMove) {
    Message original(CONNECT, "uid", 2, "cfg:>client_name=x");
    Message duplicate = original.copy();
    EXPECT_EQ(duplicate.get_type(), CONNECT);

    zmq::message_t first;
    zmq::message_t second;
    original.transfer_to_zmq(first);
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(original.get_type(), UNSET);
    duplicate.transfer_to_zmq(second);
    ASSERT_EQ(first.size(), second.size());
    // Different addresses with equal bytes: copy() duplicates the buffer instead of sharing it.
    EXPECT_NE(first.data(), second.data());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size()), 0);

    // Transferring again from the emptied message overwrites the target with an empty frame, so
    // the byte comparison has to come before this.
    original.transfer_to_zmq(first);
    EXPECT_EQ(first.size(), 0u);

    Message source(SUCCESS, "", 0, "");
    Message moved(std::move(source));
    // Move construction leaves the source empty and UNSET, in contrast to the move assignment
    // below, where the source receives the target's old content.
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.get_type(), UNSET);
    EXPECT_EQ(moved.get_type(), SUCCESS);

    Message target(LOADING, "", 0, "");
    target = std::move(moved);
    EXPECT_EQ(target.get_type(), SUCCESS);
    EXPECT_EQ(moved.get_type(), LOADING);  // swapped: released when moved goes
}

// The root is verified once per frame; whatever moves or swaps the frames, each message reads
// its own, and one that gave its frame away reads nothing.
TEST(Message, VerifiedRootFollowsItsFrame) {
    // Returns a std::string copy, so the result does not depend on the message's lifetime. It fits
    // only messages with request content, because the typed accessor returns null for others.
    const auto text_of = [](const Message& message) {
        return message.get_message_data()->content_as_SimpleRequestData()->text()->str();
    };
    Message first(LOAD_CONFIG, "uid", 0, "first");
    Message second(LOAD_CONFIG, "uid", 0, "second");
    // Reading both messages first gets their roots verified before the frames change hands; a root
    // left behind by the swap would then show up as the wrong text.
    ASSERT_EQ(text_of(first), "first");
    ASSERT_EQ(text_of(second), "second");

    first = std::move(second);
    EXPECT_EQ(text_of(first), "second");
    EXPECT_EQ(text_of(second), "first");

    Message moved(std::move(first));
    EXPECT_EQ(text_of(moved), "second");
    // The first message had already been read, so this also shows that its earlier root is dropped
    // when the frame leaves.
    EXPECT_THROW((void)first.get_message_data(), std::runtime_error);

    // Read from its aligned copy, which moves along with the frame.
    zmq::message_t original;
    Message(LOAD_CONFIG, "uid", 0, "misaligned").transfer_to_zmq(original);
    alignas(16) static uint8_t storage[1024];
    ASSERT_LE(original.size() + 8, sizeof(storage));
    std::memcpy(storage + 8, original.data(), original.size());
    Message misaligned{zmq::message_t(storage + 8, original.size(), nullptr, nullptr)};
    // This read comes before the move so that the aligned copy already exists and has to travel
    // with the frame.
    ASSERT_EQ(text_of(misaligned), "misaligned");
    Message holder(std::move(misaligned));
    EXPECT_EQ(text_of(holder), "misaligned");
    // Swaps a message that reads from an aligned copy with one that reads its frame directly, so
    // both kinds of state must change sides together.
    holder = std::move(moved);
    EXPECT_EQ(text_of(holder), "second");
    EXPECT_EQ(text_of(moved), "misaligned");

    zmq::message_t sent;
    holder.transfer_to_zmq(sent);
    EXPECT_THROW((void)holder.get_message_data(), std::runtime_error);
    // The bytes sent must be those of the frame holder obtained in the swap, and parsing them as a
    // new message confirms it.
    EXPECT_EQ(text_of(Message(std::move(sent))), "second");
}

// Counts what an adopted buffer's allocator hands out and takes back.
class CountingAllocator : public flatbuffers::Allocator {
public:
    uint8_t* allocate(size_t size) override {
        ++allocations;
        return new uint8_t[size];
    }
    void deallocate(uint8_t* pointer, size_t) override {
        ++deallocations;
        delete[] pointer;
    }
    // A builder that outgrows its buffer allocates a larger one and returns the old one, so the
    // tests compare the two totals instead of expecting exactly one of each.
    int allocations = 0;
    int deallocations = 0;
};

// Two connected inproc sockets: a message sent arrives as the same frame.
struct InprocPair {
    // The sockets and their context are declared as members below, so they already exist when this
    // body binds and connects them.
    explicit InprocPair(const char* endpoint) {
        receiver.bind(endpoint);
        sender.connect(endpoint);
    }
    // Sends the message's frame and returns the message that arrives.
    Message pass(Message& message) {
        // The transfer empties the caller's message, so after pass() only the returned message
        // gives access to the frame.
        zmq::message_t frame;
        message.transfer_to_zmq(frame);
        EXPECT_TRUE(sender.send(frame, zmq::send_flags::none));
        zmq::message_t received;
        EXPECT_TRUE(receiver.recv(received));
        return Message(std::move(received));
    }
    // Must stay the first member: the sockets are created from it, and as members are destroyed in
    // reverse order they close before the context shuts down.
    zmq::context_t context{1};
    zmq::socket_t sender{context, zmq::socket_type::pair};
    zmq::socket_t receiver{context, zmq::socket_type::pair};
};

// Finishes a SUCCESS reply in the given builder and lets the message adopt the buffer. The builder
// ends up empty, and its allocator must outlive the message because the buffer is returned to it.
Message adopted_success(flatbuffers::FlatBufferBuilder& builder, uint32_t value) {
    finish(builder, vexil_ipc::Content_SimpleReplyData,
           vexil_ipc::CreateSimpleReplyData(builder, vexil_ipc::SimpleReplyType_SUCCESS, value).Union());
    return Message(builder);
}

TEST(Message, AdoptedBufferIsFreedExactlyOnceAfterSending) {
    // Declared outside the inner block so that the messages, the builder and the sockets are gone
    // before the counts are compared, and so that it outlives the buffers it handed out.
    CountingAllocator allocator;
    {
        InprocPair sockets("inproc://adopted");
        flatbuffers::FlatBufferBuilder builder(64, &allocator);
        Message message = adopted_success(builder, 0);
        EXPECT_EQ(message.get_type(), SUCCESS);
        EXPECT_EQ(builder.GetSize(), 0u);  // released into the message
        EXPECT_EQ(sockets.pass(message).get_type(), SUCCESS);
    }
    EXPECT_GE(allocator.allocations, 1);
    EXPECT_EQ(allocator.deallocations, allocator.allocations);
}

// A shared copy goes out while the original stays readable; the bytes are freed once, when the
// last of the two lets go.
TEST(Message, SharedCopyIsSentWhileTheOriginalKeepsItsBytes) {
    CountingAllocator allocator;
    {
        InprocPair sockets("inproc://shared");
        flatbuffers::FlatBufferBuilder builder(64, &allocator);
        const Message original = adopted_success(builder, 7);
        // Taken after the build because a growing builder may already have returned smaller
        // buffers; only frees beyond this number matter below.
        const int freed_while_building = allocator.deallocations;
        Message shared = original.shared_copy();
        EXPECT_EQ(shared.get_type(), SUCCESS);
        // The message returned by pass() is a temporary that dies at the end of this statement. By
        // the next checks both the shared copy and the received frame have let go, and only the
        // original holds the bytes.
        EXPECT_EQ(sockets.pass(shared).get_message_data()->content_as_SimpleReplyData()->value(), 7u);
        EXPECT_TRUE(shared.empty());

        EXPECT_EQ(allocator.deallocations, freed_while_building);
        EXPECT_EQ(original.get_type(), SUCCESS);
        EXPECT_EQ(original.get_message_data()->content_as_SimpleReplyData()->value(), 7u);
        EXPECT_TRUE(Message().shared_copy().empty());
    }
    EXPECT_GE(allocator.allocations, 1);
    EXPECT_EQ(allocator.deallocations, allocator.allocations);
}

TEST(Message, ProtocolVersionOfBuiltAndForeignMessages) {
    const auto built = Message(SUCCESS, "", 0, "").get_protocol_version();
    EXPECT_EQ(built.major(), 21u);

    flatbuffers::FlatBufferBuilder builder;
    // Written out instead of calling finish(), which would store VERSION; the null pointer leaves
    // the version field absent.
    vexil_ipc::FinishMessageDataBuffer(
            builder, vexil_ipc::CreateMessageData(builder, nullptr, 0, vexil_ipc::Content_SimpleReplyData,
                                                  vexil_ipc::CreateSimpleReplyData(builder).Union()));
    const Message without_version(frame_of(builder));
    // The missing version does not affect classification: the reply has no type field either, so
    // it reads as code 0, CONNECTED.
    EXPECT_EQ(without_version.get_type(), CONNECTED);
    EXPECT_EQ(without_version.get_protocol_version().major(), 0u);

    const std::vector<uint8_t> foreign = {8, 0, 0, 0, 'x', 'x', 'x', 'x'};
    // The identifier does not match, so there is no root to read, and the version is reported as
    // zeros without an exception.
    EXPECT_EQ(Message(frame_of(foreign)).get_protocol_version().major(), 0u);
}

TEST(QueryRequest, CodesTravelInTheValue) {
    const Message query = create_query_request(QueryCode::internal_state);
    ASSERT_EQ(query.get_type(), QUERY);
    const auto* data = query.get_message_data();
    // Null instead of an empty string shows that the query leaves out both the uid and the text.
    EXPECT_EQ(data->client_uid(), nullptr);
    EXPECT_EQ(data->content_as_SimpleRequestData()->value(), 1u);
    EXPECT_EQ(data->content_as_SimpleRequestData()->text(), nullptr);
    EXPECT_EQ(get_query_code(query), QueryCode::internal_state);
    EXPECT_EQ(get_query_code(Message(QUERY, "", 7, "")), QueryCode::unrecognised);
    // 2 is the first value after internal_state, which travels as 1. Unknown numbers map to
    // unrecognised, while 0, which is not stored and reads back as the default, maps to undefined.
    EXPECT_EQ(get_query_code(Message(QUERY, "", 2, "")), QueryCode::unrecognised);
    EXPECT_EQ(get_query_code(Message(QUERY, "", 0, "")), QueryCode::undefined);
}

TEST(QueryRequest, ContractsOnCodeAndType) {
    // An undefined code can be decoded from a message but must not be used to create a request.
    EXPECT_TRUE(test_support::violates_contract([] { (void)create_query_request(QueryCode::undefined); }));
    // The value 1 would be a valid code, so the contract can only be broken by the type, RESPONSE
    // in place of QUERY.
    EXPECT_TRUE(test_support::violates_contract([] { (void)get_query_code(Message(RESPONSE, "", 1, "")); }));
}

}  // namespace
}  // namespace ipc_tools
