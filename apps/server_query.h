#pragma once
// One-shot questions to a basecall server at an address, for callers that hold no client: its
// information, its internal state, its read statistics and its barcode kits. Each query opens a
// connection of its own and closes it before returning, so queries may run on any thread and in
// parallel. Every failure comes back as the Result; the output keeps what it held unless the
// query succeeds. The caller owns the outputs.

#include "apps/barcode_kit_definition.h"
#include "apps/export.h"
#include "apps/result_codes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace apps::server_query {

struct ClientStatistics {
    uint32_t input_read_count = 0;
    uint32_t output_read_count = 0;
};

struct ServerStatistics {
    uint64_t lifetime_reads_in = 0;
    uint64_t lifetime_reads_out = 0;
    uint64_t period_reads_in = 0;
    uint64_t period_reads_out = 0;
    std::vector<ClientStatistics> client_statistics;
};

// `address`: an "ipc://" or "inproc://" address as it stands, host:port for TCP (without
// "tcp://", which the client adds), or a bare port on the local host. `timeout_ms`: the length of
// one wait for the server; the connection probe and the query's exchange each wait up to four
// times as long. Results: success, timed_out (no server or no answer in time), bad_request,
// bad_reply (an unreadable reply), invalid_response (a reply of another type) or failed (anything
// else: an address the client cannot connect to, an internal state without its information, and
// the like; its reason is logged as a warning).

// `out` becomes the "ServerInformation" member of the server's internal state, as compact JSON;
// a state without that member, or one that does not parse, fails.
SEQ_RELAY_EXPORT Result get_server_information(std::string& out, std::string address, uint32_t timeout_ms);
// `out` becomes the server's internal state document as the server sent it.
SEQ_RELAY_EXPORT Result get_server_internal_state(std::string& out, std::string address, uint32_t timeout_ms);
// Overwrites the four counters of `out` and appends one record per client the server serves.
SEQ_RELAY_EXPORT Result get_server_statistics(ServerStatistics& out, std::string address, uint32_t timeout_ms);
// Appends one definition per kit the server knows, in the server's order.
SEQ_RELAY_EXPORT Result get_barcode_kits(std::vector<BarcodeKitDefinition>& out,
                                         std::string address,
                                         uint32_t timeout_ms);

// The same queries for a caller that must answer an interrupt: `give_up` is asked on the calling
// thread about every 50 ms while the server is awaited, and true ends the query with timed_out.
using GiveUpCheck = std::function<bool()>;
SEQ_RELAY_EXPORT Result get_server_information(std::string& out, std::string address, uint32_t timeout_ms,
                                               const GiveUpCheck& give_up);
SEQ_RELAY_EXPORT Result get_server_internal_state(std::string& out, std::string address, uint32_t timeout_ms,
                                                  const GiveUpCheck& give_up);
SEQ_RELAY_EXPORT Result get_server_statistics(ServerStatistics& out, std::string address, uint32_t timeout_ms,
                                              const GiveUpCheck& give_up);
SEQ_RELAY_EXPORT Result get_barcode_kits(std::vector<BarcodeKitDefinition>& out, std::string address,
                                         uint32_t timeout_ms, const GiveUpCheck& give_up);

// The same again, filling `reason` with the text of any result but success (left as it was on
// success), for a caller that passes it on rather than reading the log.
SEQ_RELAY_EXPORT Result get_server_information(std::string& out, std::string address, uint32_t timeout_ms,
                                               const GiveUpCheck& give_up, std::string& reason);
SEQ_RELAY_EXPORT Result get_server_internal_state(std::string& out, std::string address, uint32_t timeout_ms,
                                                  const GiveUpCheck& give_up, std::string& reason);
SEQ_RELAY_EXPORT Result get_server_statistics(ServerStatistics& out, std::string address, uint32_t timeout_ms,
                                              const GiveUpCheck& give_up, std::string& reason);
SEQ_RELAY_EXPORT Result get_barcode_kits(std::vector<BarcodeKitDefinition>& out, std::string address,
                                         uint32_t timeout_ms, const GiveUpCheck& give_up, std::string& reason);

}  // namespace apps::server_query
