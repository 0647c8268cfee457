/*
 * Pins the exact text that statuses, connection errors, error states and status transitions turn
 * into, through to_string and through stream output. The first test walks a table of names for
 * each enum, the second goes just past the end of those tables, and the third checks the texts
 * composed from a code and a message or from two statuses. The tests share no state and can run in
 * any order.
 */
#include "seq_relay/connection_error.h"

#include "support/thrown_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace seq_relay {
namespace {

using test_support::thrown_text;

TEST(ConnectionErrorText, EveryStatusAndCodeHasItsName) {
    const std::vector<std::pair<ClientStatus, std::string>> statuses = {
            {ClientStatus::disconnected, "disconnected"},
            {ClientStatus::preparing_connection, "preparing_connection"},
            {ClientStatus::loading_config, "loading_config"},
            {ClientStatus::loading_alignment_index, "loading_alignment_index"},
            {ClientStatus::loading_bed_file, "loading_bed_file"},
            {ClientStatus::connecting, "connecting"},
            {ClientStatus::connected, "connected"},
            {ClientStatus::error, "error"},
    };
    for (const auto& [status, name] : statuses) {
        EXPECT_EQ(to_string(status), name);
        std::ostringstream stream;
        stream << status;
        EXPECT_EQ(stream.str(), name);
    }
    const std::vector<std::pair<ConnectionError, std::string>> errors = {
            {ConnectionError::no_error, "no_error"},
            {ConnectionError::bad_request, "bad_request"},
            {ConnectionError::bad_reply, "bad_reply"},
            {ConnectionError::timed_out, "timed_out"},
            {ConnectionError::invalid_response, "invalid_response"},
            {ConnectionError::basecall_config_unavailable, "basecall_config_unavailable"},
            {ConnectionError::barcode_kit_unavailable, "barcode_kit_unavailable"},
            {ConnectionError::align_index_unavailable, "align_index_unavailable"},
            {ConnectionError::bed_file_unavailable, "bed_file_unavailable"},
            {ConnectionError::invalid_aligner_options, "invalid_aligner_options"},
            {ConnectionError::file_load_timeout, "file_load_timeout"},
            {ConnectionError::failed, "failed"},
    };
    for (const auto& [error, name] : errors) {
        EXPECT_EQ(to_string(error), name);
    }
}

TEST(ConnectionErrorText, ValuesOutsideTheTablesThrow) {
    // The tables above have 8 statuses and 12 errors, so with enumerators counted from 0 these
    // casts are the first values without a name. A new enumerator moves that boundary and needs a
    // row above.
    EXPECT_EQ(thrown_text([] { (void)to_string(static_cast<ClientStatus>(8)); }),
              "unrecognised ClientStatus value");
    EXPECT_EQ(thrown_text([] { (void)to_string(static_cast<ConnectionError>(12)); }),
              "unrecognised ConnectionError value");
    std::ostringstream stream;
    // The exception has to leave operator<< itself; a stream that merely went into a failed state
    // would not satisfy this.
    EXPECT_THROW(stream << static_cast<ClientStatus>(99), std::runtime_error);
}

TEST(ConnectionErrorText, ErrorStateAndTransitionTexts) {
    // A default ErrorState is no_error with an empty text, and the blank after the bracket stays
    // even though nothing follows it.
    EXPECT_EQ(to_string(ErrorState{}), "[no_error] ");
    EXPECT_EQ(to_string(ErrorState{ConnectionError::file_load_timeout, "abc"}), "[file_load_timeout] abc");
    std::ostringstream stream;
    stream << ErrorState{ConnectionError::failed, "x"};
    EXPECT_EQ(stream.str(), "[failed] x");
    // Equal statuses are described like any other pair.
    EXPECT_EQ(transition_description(ClientStatus::connected, ClientStatus::connected),
              "State transition 'connected' to 'connected'");
}

}  // namespace
}  // namespace seq_relay
