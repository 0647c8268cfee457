#pragma once
// One-shot questions to a basecall server without connecting as a client: its barcode kits, its
// read statistics and its internal-state document. Each query opens a request broker with a
// ZeroMQ context of its own, exchanges one request and one reply, and releases both on every
// path; so queries may run on any thread, in parallel with each other and with connected
// clients. Transport failures pass as the request broker's exceptions, and a reply of another
// type, or one that lacks its content, raises ipc_tools::InvalidResponse.

#include "ipc_tools/message.h"
#include "ipc_tools/request_broker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace seq_relay::server_proxy {

// Tag naming the queries' trace domain.
struct Trace {};

struct BarcodeKit {
    std::string kit_name;
    int32_t first_index = 0;
    int32_t last_index = 0;
    bool both_ends = false;
    // The kit's naming adds the suffix "a" to barcode 12.
    bool naming_flag = false;
    // Name pattern of the kit's barcodes, with one integer field.
    std::string pattern;
};

struct ClientStats {
    uint32_t input_read_count = 0;
    uint32_t output_read_count = 0;
};

struct Statistics {
    uint64_t lifetime_reads_in = 0;
    uint64_t lifetime_reads_out = 0;
    uint64_t period_reads_in = 0;
    uint64_t period_reads_out = 0;
    std::vector<ClientStats> clients;
};

// `address`: an "ipc://" or "inproc://" address, host:port, or a bare port on the local host.
// `stop`, when given, is asked while the server is awaited; true gives the query up with
// ipc_tools::RequestAbandoned. Replies above ipc_tools::DEFAULT_MAX_REPLY_BYTES never arrive.
[[nodiscard]] std::vector<BarcodeKit> get_barcode_kits(std::string address, uint32_t timeout_ms,
                                                       const ipc_tools::RequestBroker::StopCheck& stop = {});
[[nodiscard]] Statistics get_server_statistics(std::string address, uint32_t timeout_ms,
                                               const ipc_tools::RequestBroker::StopCheck& stop = {});
// The internal state as JSON text.
[[nodiscard]] std::string get_server_internal_state(std::string address, uint32_t timeout_ms,
                                                    const ipc_tools::RequestBroker::StopCheck& stop = {});

// Decoding steps of the queries. A RETURN_CONFIGS reply without a kit list has no kits; a kit
// without a name or a pattern decodes with an empty one.
[[nodiscard]] std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& reply);
[[nodiscard]] BarcodeKit create_barcode_kit(const vexil_ipc::BarcodeKitDefinition& definition);
[[nodiscard]] Statistics get_stats_from_message(const vexil_ipc::ServerStats& stats);

}  // namespace seq_relay::server_proxy
