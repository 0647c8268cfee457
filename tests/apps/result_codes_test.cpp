/*
 * Pins the conversions between status and result codes to literal tables, so that a renumbered,
 * renamed or wrongly mapped code fails here. No server or client is started; the conversion
 * functions are called directly. The tests of the exported enums hand their names to one shared
 * template, which takes a name's position as its number and also tries values outside the table.
 * The other tests map engine codes to exported ones row by row, then give the conversions a number
 * past the last known code and expect an exception.
 */
#include "apps/connection_status_conversion.h"
#include "apps/result_codes.h"
#include "seq_relay/read_buffer.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Every text of a table in number order, the text thrown past its end, and what streaming the
// value writes.
template <typename Code>
void expect_table(const std::vector<std::string>& names, const std::string& error) {
    // The index is the enum's number, so the order of the names is itself under test: two names
    // swapped in the enum fail at both positions.
    for (size_t number = 0; number < names.size(); ++number) {
        const auto code = static_cast<Code>(number);
        EXPECT_EQ(apps::to_string(code), names[number]) << number;
        std::ostringstream stream;
        stream << code;
        EXPECT_EQ(stream.str(), names[number]);
    }
    // The first value past the end catches a bound that is off by one, -1 a missing check for
    // negative numbers, and 1000 a value far outside. For a table of 15 names the first of them is
    // 15.
    for (const int outside : {static_cast<int>(names.size()), -1, 1000}) {
        const auto code = static_cast<Code>(outside);
        const auto thrown = [&] { (void)apps::to_string(code); };
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>(thrown), error) << outside;
        std::ostringstream stream;
        // Streaming has to throw the same text as the direct conversion, and the stream must still
        // be empty afterwards: the name is looked up before anything is written.
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { stream << code; }), error);
        EXPECT_EQ(stream.str(), "");
    }
}

}  // namespace

TEST(ResultCodes, ResultTable) {
    // Positions count from 0, so "timed_out" is 4 and "invalid_aligner_options" is 14. A new code
    // belongs at the end of this list; put in the middle, it would shift the numbers of all later
    // ones.
    expect_table<apps::Result>({"success", "no_connection", "already_connected", "not_ready",
                                "timed_out", "invalid_response", "basecall_config_unavailable",
                                "barcode_kit_unavailable", "align_index_unavailable",
                                "bed_file_unavailable", "file_load_timeout", "failed",
                                "bad_request", "bad_reply", "invalid_aligner_options"},
                               "unrecognised Result value");
}

TEST(ResultCodes, PassReadResultTable) {
    expect_table<apps::PassReadResult>({"success", "not_accepting_reads", "queue_full", "bad_read"},
                                       "unrecognised PassReadResult");
}

// The engine's statuses as the exported interface shows them: number and name, written out.
TEST(ResultCodes, ConnectionStatusTable) {
    using apps::ConnectionStatus;
    using seq_relay::ClientStatus;
    // The number stands beside the enum values because comparing enumerators alone would still
    // pass if the exported enum were renumbered.
    struct Row {
        ClientStatus engine;
        ConnectionStatus exported;
        int number;
        const char* name;
    };
    const Row rows[] = {
            {ClientStatus::disconnected, ConnectionStatus::disconnected, 0, "disconnected"},
            {ClientStatus::preparing_connection, ConnectionStatus::preparing_connection, 1, "preparing_connection"},
            {ClientStatus::loading_config, ConnectionStatus::loading_config, 2, "loading_config"},
            {ClientStatus::loading_alignment_index, ConnectionStatus::loading_alignment_index, 3,
             "loading_alignment_index"},
            {ClientStatus::loading_bed_file, ConnectionStatus::loading_bed_file, 4, "loading_bed_file"},
            {ClientStatus::connecting, ConnectionStatus::connecting, 5, "connecting"},
            {ClientStatus::connected, ConnectionStatus::connected, 6, "connected"},
            {ClientStatus::error, ConnectionStatus::error, 7, "error"},
    };
    // Collected in row order and reused as the name table below, so the rows must stay sorted by
    // number without gaps.
    std::vector<std::string> names;
    for (const Row& row : rows) {
        EXPECT_EQ(apps::to_connection_status(row.engine), row.exported) << row.name;
        EXPECT_EQ(static_cast<int>(row.exported), row.number) << row.name;
        names.emplace_back(row.name);
    }
    expect_table<ConnectionStatus>(names, "unrecognised connection status");
    // The eight rows take 0 to 7, which makes 8 the first unknown status; the other value is the
    // largest 32-bit number.
    for (const uint32_t outside : {8u, 0xFFFFFFFFu}) {
        const auto status = static_cast<ClientStatus>(outside);
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                      [&] { (void)apps::to_connection_status(status); }),
                  "unrecognised seq_relay::ClientStatus value");
    }
}

TEST(ResultCodes, ConnectionErrorsBecomeResults) {
    using apps::Result;
    // Indexed by the ConnectionError number, which is not the Result number: error 1 becomes
    // bad_request, which is 12 as a Result, and error 3 becomes timed_out, which is 4. A plain
    // cast between the two enums would therefore give wrong results.
    const std::vector<Result> by_error = {
            Result::success,          Result::bad_request,
            Result::bad_reply,        Result::timed_out,
            Result::invalid_response, Result::basecall_config_unavailable,
            Result::barcode_kit_unavailable, Result::align_index_unavailable,
            Result::bed_file_unavailable,    Result::invalid_aligner_options,
            Result::file_load_timeout,       Result::failed};
    for (uint32_t number = 0; number < by_error.size(); ++number) {
        EXPECT_EQ(apps::to_result(static_cast<seq_relay::ConnectionError>(number)), by_error[number]) << number;
    }
    // The list covers 0 to 11, so 12 is the first number without a result. Adding an error code
    // means extending the list and moving this number, here and in the connect test below.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [] { (void)apps::to_result(static_cast<seq_relay::ConnectionError>(12)); }),
              "unrecognised ConnectionError value");
}

TEST(ResultCodes, ConnectSucceedsOnlyForAnActiveStatus) {
    using apps::Result;
    using seq_relay::ClientStatus;
    using seq_relay::ConnectionError;
    struct Case {
        ClientStatus status;
        ConnectionError error;
        Result expected;
    };
    // The status decides first and the error code counts only under the error status: timed_out
    // comes through as timed_out there, but becomes failed when the status is disconnected.
    const std::vector<Case> cases = {
            {ClientStatus::connected, ConnectionError::no_error, Result::success},
            {ClientStatus::connecting, ConnectionError::no_error, Result::success},
            {ClientStatus::disconnected, ConnectionError::no_error, Result::failed},
            {ClientStatus::disconnected, ConnectionError::timed_out, Result::failed},
            {ClientStatus::error, ConnectionError::timed_out, Result::timed_out},
            {ClientStatus::error, ConnectionError::invalid_aligner_options, Result::invalid_aligner_options},
            // An error status is never reported as success, whatever code it holds.
            {ClientStatus::error, ConnectionError::no_error, Result::failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apps::connect_result(c.status, c.error), c.expected)
                << seq_relay::to_string(c.status) << " " << seq_relay::to_string(c.error);
    }
    // An unknown number in either argument throws instead of turning into failed. Only the
    // exception type is checked here, not its text.
    EXPECT_THROW((void)apps::connect_result(ClientStatus::error, static_cast<ConnectionError>(12)),
                 std::runtime_error);
    EXPECT_THROW((void)apps::connect_result(static_cast<ClientStatus>(8), ConnectionError::no_error),
                 std::runtime_error);
}

// A queueing result on its way out: the read buffer's, the engine client's (other numbers), and
// the exported one.
TEST(ResultCodes, QueueResultsOnTheirWayOut) {
    using apps::PassReadResult;
    using seq_relay::BufferQueueReadsResult;
    using seq_relay::ClientQueueReadsResult;
    // Two number columns are needed because the buffer's numbering differs from the one that the
    // client and exported enums share.
    struct Row {
        BufferQueueReadsResult buffer;
        int buffer_number;
        ClientQueueReadsResult client;
        PassReadResult exported;
        int number;
    };
    // Full is 1 in the buffer but 2 further out, and not accepting is the reverse. Casting the
    // buffer's value straight through would report a full queue, which can be retried, as a client
    // that takes no reads.
    const Row rows[] = {
            {BufferQueueReadsResult::success, 0, ClientQueueReadsResult::success, PassReadResult::success, 0},
            {BufferQueueReadsResult::queue_full, 1, ClientQueueReadsResult::queue_full, PassReadResult::queue_full, 2},
            {BufferQueueReadsResult::not_accepting_reads, 2, ClientQueueReadsResult::not_accepting_reads,
             PassReadResult::not_accepting_reads, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(static_cast<int>(row.buffer), row.buffer_number);
        EXPECT_EQ(seq_relay::to_client_queue_reads_result(row.buffer), row.client);
        EXPECT_EQ(static_cast<int>(row.client), row.number);
        EXPECT_EQ(apps::to_pass_read_result(row.client), row.exported);
        EXPECT_EQ(static_cast<int>(row.exported), row.number);
    }
    // Each enum has the values 0 to 2, so 3 is the first unknown one for both steps; the differing
    // texts tell which step refused it.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([] {
                  (void)seq_relay::to_client_queue_reads_result(static_cast<BufferQueueReadsResult>(3));
              }),
              "Unrecognised BufferQueueReadsResult value");
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [] { (void)apps::to_pass_read_result(static_cast<ClientQueueReadsResult>(3)); }),
              "Unrecognised ClientQueueReadsResult value");
}
