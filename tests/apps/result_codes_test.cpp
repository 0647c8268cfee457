#include "apps/connection_status_conversion.h"
#include "apps/result_codes.h"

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
    for (size_t number = 0; number < names.size(); ++number) {
        const auto code = static_cast<Code>(number);
        EXPECT_EQ(apps::to_string(code), names[number]) << number;
        std::ostringstream stream;
        stream << code;
        EXPECT_EQ(stream.str(), names[number]);
    }
    for (const int outside : {static_cast<int>(names.size()), -1, 1000}) {
        const auto code = static_cast<Code>(outside);
        const auto thrown = [&] { (void)apps::to_string(code); };
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>(thrown), error) << outside;
        std::ostringstream stream;
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { stream << code; }), error);
        EXPECT_EQ(stream.str(), "");
    }
}

}  // namespace

TEST(ResultCodes, ResultTable) {
    expect_table<apps::Result>({"success", "no_connection", "already_connected", "not_ready",
                                "timed_out", "invalid_response", "basecall_config_unavailable",
                                "barcode_kit_unavailable", "align_index_unavailable",
                                "bed_file_unavailable", "file_load_timeout", "failed",
                                "bad_request", "bad_reply", "invalid_aligner_options"},
                               "unrecognised Result value");
}

TEST(ResultCodes, ConnectionStatusTable) {
    expect_table<apps::ConnectionStatus>({"disconnected", "preparing_connection", "loading_config",
                                          "loading_alignment_index", "loading_bed_file",
                                          "connecting", "connected", "error"},
                                         "unrecognised connection status");
}

TEST(ResultCodes, PassReadResultTable) {
    expect_table<apps::PassReadResult>({"success", "not_accepting_reads", "queue_full", "bad_read"},
                                       "unrecognised PassReadResult");
}

TEST(ResultCodes, EngineStatusKeepsItsNumberAndName) {
    for (uint32_t number = 0; number <= 7; ++number) {
        const auto engine_status = static_cast<seq_relay::ClientStatus>(number);
        const apps::ConnectionStatus status = apps::to_connection_status(engine_status);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(number));
        EXPECT_EQ(apps::to_string(status), seq_relay::to_string(engine_status));
    }
    for (const uint32_t outside : {8u, 0xFFFFFFFFu}) {
        const auto status = static_cast<seq_relay::ClientStatus>(outside);
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                      [&] { (void)apps::to_connection_status(status); }),
                  "unrecognised seq_relay::ClientStatus value");
    }
}

TEST(ResultCodes, ConnectionErrorsBecomeResults) {
    using apps::Result;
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
    EXPECT_THROW((void)apps::connect_result(ClientStatus::error, static_cast<ConnectionError>(12)),
                 std::runtime_error);
    EXPECT_THROW((void)apps::connect_result(static_cast<ClientStatus>(8), ConnectionError::no_error),
                 std::runtime_error);
}

TEST(ResultCodes, QueueResultsKeepTheirNumbers) {
    using seq_relay::ClientQueueReadsResult;
    EXPECT_EQ(apps::to_pass_read_result(ClientQueueReadsResult::success), apps::PassReadResult::success);
    EXPECT_EQ(apps::to_pass_read_result(ClientQueueReadsResult::not_accepting_reads),
              apps::PassReadResult::not_accepting_reads);
    EXPECT_EQ(apps::to_pass_read_result(ClientQueueReadsResult::queue_full), apps::PassReadResult::queue_full);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [] { (void)apps::to_pass_read_result(static_cast<ClientQueueReadsResult>(3)); }),
              "Unrecognised ClientQueueReadsResult value");
}
