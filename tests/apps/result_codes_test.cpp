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
