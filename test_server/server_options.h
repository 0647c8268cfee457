#pragma once
// Settings of the test basecall server: what it knows (configurations, barcode kits, files), how
// it calls reads, and the faults it injects. Plain values, fixed before the server starts (faults
// may also be added while it runs).

#include "ipc_tools/message_type.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_server {

struct ConfigEntry {
    std::string name;
    std::string model_version_id;
    bool duplex = false;
    // Non-empty for a modified-base configuration: its called reads carry probabilities, one
    // column per space-separated piece.
    std::string modbase_alphabet;
    std::string modbase_long_names;
    std::string modbase_context;
    std::string modbase_model_version_id;
};

struct BarcodeKitEntry {
    std::string kit_name;
    bool both_ends = false;
    bool naming_flag = false;
    int32_t first_index = 1;
    int32_t last_index = 12;
    std::string pattern;
};

enum class Fault {
    silence,         // no reply at all
    drop_reply,      // the request is served as usual, but its reply is lost
    short_frame,     // a 7-byte frame
    foreign_frame,   // a frame with another file identifier
    corrupt_frame,   // the right identifier over bytes that fail verification
    bad_request,     // BAD_REQUEST with the rule's text
    not_ready,       // NOT_READY
    forget_clients,  // forget every client, as a restart does, and answer CLIENT_NOT_RECOGNISED
    lose_reads,      // drop the client's reads and answer NONE_PENDING with value 1
    reply_with,      // a simple reply of the rule's type and text
    raw_reply,       // the rule's text, as it stands, as the whole reply frame
    // Hostile results (GET_FIRST_CALLED_BLOCK): a called sub-read of the client's oldest read
    // under a sub tag never used before, never the read itself.
    sub_read_flood,
};

struct FaultRule {
    ipc_tools::MessageType request = ipc_tools::UNSET;
    // The k-th request of that type since the server started, from 1; 0 means every one.
    size_t occurrence = 1;
    Fault fault = Fault::silence;
    ipc_tools::MessageType reply = ipc_tools::UNSET;
    std::string text;
};

struct ServerOptions {
    // "ipc://<path>" or "tcp://127.0.0.1:<port>" ("*" or 0 as port picks a free one).
    std::string endpoint;
    std::string server_version = "7.3.9+test";
    std::string minimap_version = "0.4-r17";
    std::vector<std::string> gpu_names = {"Test GPU B", "Test GPU A"};
    std::vector<ConfigEntry> configs = {
            {"cfg_dna_fast", "model_dna_fast@v1.0.0", false, "", "", "", ""},
            {"cfg_dna_fast_modbase", "model_dna_fast@v1.0.0", false,
             "A C m", "5mC", "_:XG:_:_", "model_dna_fast@v1.0.0_mod_cg@v1"},
            {"cfg_dna_duplex", "model_dna_duplex@v1.0.0", true, "", "", "", ""},
    };
    std::vector<BarcodeKitEntry> barcode_kits = {
            {"kit_24_dual", true, false, 1, 24, "barcode%02i"},
            {"kit_96_single", false, true, 1, 96, "barcode%02i"},
    };
    // LOAD_INDEX and LOAD_BED of these files answer REQUEST_FAILED.
    std::set<std::string> missing_files;
    // LOAD_INDEX with these minimap option strings answers INVALID_ALIGNER_OPTIONS.
    std::set<std::string> invalid_aligner_options;
    // LOADING replies before SUCCESS to the loads of each file.
    unsigned loading_replies = 0;

    // Calls: samples per model step, blocks per called read, sub-reads returned before each read,
    // alignment hits per read of a client with an alignment index.
    uint32_t model_stride = 5;
    size_t called_blocks_per_read = 1;
    size_t sub_reads_per_read = 0;
    size_t alignments_per_read = 1;
    // Reads passed in a batch come back as one completed batch.
    bool return_batches = true;
    // Answer NONE_PENDING until the client has sent NO_MORE_DATA.
    bool hold_results_until_no_more_data = false;
    // Reads with these tags come back with a model version id that is not valid UTF-8.
    std::set<uint32_t> invalid_text_read_tags;
    // Reads with these tags come back with an alignment record that is not a SAM line.
    std::set<uint32_t> malformed_sam_read_tags;

    std::vector<FaultRule> faults;
    // Every reply to a request of these types goes out this long after the request came; the
    // server answers other clients meanwhile. A slow server, short of a time-out.
    std::map<ipc_tools::MessageType, std::chrono::milliseconds> reply_delays;
    // Client ids are this followed by a number from 1. A server that takes over an address from
    // an earlier one needs a prefix of its own, or it may take an earlier server's client for one
    // of its own.
    std::string client_id_prefix = "client-";
    // Keep a record of every request for requests() and the waits; a long-running server does
    // without, so that its memory stays flat.
    bool record_requests = true;
};

}  // namespace test_server
