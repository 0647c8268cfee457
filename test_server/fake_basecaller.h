#pragma once
// Deterministic fake basecalls for the test server: the same raw signal and settings always give
// the same sequence, qualities, moves, modified-base probabilities, barcoding and alignment hits,
// written as called-block tables. Stateless; used on the server's thread.

#include "ipc_tools/message.h"
#include "ipc_tools/vexil_ipc_generated.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test_server {

// A read as the server received it.
struct ReceivedRead {
    uint32_t read_tag = 0;
    std::string read_id;
    std::string strand_id;
    uint32_t duration = 0;
    float daq_offset = 0;
    float daq_scaling = 0;
    float sampling_rate = 0;
    uint64_t start_time = 0;
    uint64_t num_kelburn_events = 0;
    // The signal: these samples, or, when there are none, the blocks' samples where they lie
    // in the requests, which must outlive every call made from the read.
    std::vector<int16_t> samples;
    std::vector<std::span<const int16_t>> pieces;

    [[nodiscard]] size_t signal_size() const;
    // Sample `index` of the signal, which must be below signal_size().
    [[nodiscard]] int16_t sample(size_t index) const;
};

// How one client's reads are called.
struct CallSettings {
    bool moves = false;
    uint32_t model_stride = 5;
    std::string model_version_id;
    std::string modbase_alphabet;
    std::string modbase_long_names;
    std::string modbase_context;
    std::string modbase_model_version_id;
    // Empty: no barcoding.
    std::string barcode_kit;
    size_t alignments = 0;
    bool bed_hits = false;
    bool estimate_poly_a = false;
    // The alignment record is not a SAM line: its text stops after the read name.
    bool malformed_sam = false;
};

// The whole result of one read or sub-read.
struct FakeCall {
    std::string sequence;
    std::string qstring;
    std::vector<uint8_t> moves;
    std::vector<uint8_t> probs;
    size_t prob_columns = 0;
    float mean_qscore = 0;
    float median = 0;
    float med_abs_dev = 0;
    uint32_t trimmed_samples = 0;
    // Samples called.
    uint32_t duration = 0;
};

// Calls samples [first, first + count) of the read. Cheap whatever the length, so that the
// server answers at once: the work grows with the bases called, and only a few hundred samples
// are read.
FakeCall call_read(const ReceivedRead& read, size_t first, size_t count, const CallSettings& settings);

// Sub-read k of `parts` (1..parts-1 are sub-reads, sub tag k) covers an equal slice of the
// signal; part 0 is the read itself and covers all of it.
void sub_read_range(const ReceivedRead& read, size_t sub_tag, size_t parts, size_t& first, size_t& count);

// The called blocks of one read or sub-read as RETURN_FIRST_CALLED_BLOCK and
// RETURN_NEXT_CALLED_BLOCK messages, split into `blocks` pieces.
std::vector<ipc_tools::Message> called_block_messages(const ReceivedRead& read, uint32_t sub_tag,
                                                      const FakeCall& call, const CallSettings& settings,
                                                      size_t blocks, const std::string& client_uid);

// A single-block called read as one entry of a completed batch.
flatbuffers::Offset<vexil_ipc::ReadBlockData> append_called_read(flatbuffers::FlatBufferBuilder& builder,
                                                                 const ReceivedRead& read, uint32_t sub_tag,
                                                                 const FakeCall& call, const CallSettings& settings);

}  // namespace test_server
