#pragma once
// CalledReadReconstruction: turns the blocks the server returns for one read into that read's
// results. The first block gives the metadata, the alignment table and the SAM and BED text;
// every block adds its piece of the sequence, qualities, moves and modified-base probabilities,
// which are joined in block order and stored as data sets at the end. The blocks come from
// outside, so nothing absent is dereferenced (a missing text reads as empty) and every size is
// checked before it is used. It does not talk to the server: its caller fetches the further
// blocks. One object per read, used on one thread; it writes only the read holder it is handed,
// which stays its caller's.

#include "interfaces/read_holder.h"
#include "ipc_tools/vexil_ipc_generated.h"
#include "seq_relay/connection_error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace seq_relay {

// The longest alignment genome name a row of the alignment table can hold.
inline constexpr size_t MAX_GENOME_NAME_LENGTH = 252;

class CalledReadReconstruction {
public:
    // Writes the first block's metadata and alignment results into read and keeps its pieces.
    // False, with error() saying why, when the block cannot be used; what was written before the
    // failure stays on the read.
    [[nodiscard]] bool read_first_block(const vexil_ipc::ReadBlockData& block, interfaces::ReadHolder& read);
    // Keeps the pieces of a further block; nothing else of it is read.
    [[nodiscard]] bool append_block(const vexil_ipc::ReadBlockData& block);
    // Stores the joined pieces as the read's sequence, qualities, moves and probabilities; a data
    // set the read already has stays as it is. False, storing nothing, when the probabilities do
    // not fill the matrix of the sequence length by the alphabet's columns.
    [[nodiscard]] bool store_datasets(interfaces::ReadHolder& read);

    // Blocks of the read as the first block announces them (0 and 1 both mean one).
    [[nodiscard]] uint32_t num_blocks() const { return m_num_blocks; }
    [[nodiscard]] uint32_t read_tag() const { return m_read_tag; }
    [[nodiscard]] const std::string& strand_id() const { return m_strand_id; }
    [[nodiscard]] const ErrorState& error() const { return m_error; }

private:
    [[nodiscard]] bool fail(ConnectionError error, std::string message);
    void append_pieces(const vexil_ipc::CalledBlockData& called);
    // The alignment table, with the SAM and BED text, of a first block with alignment hits.
    [[nodiscard]] bool read_alignments(const vexil_ipc::CalledBlockData& called, interfaces::ReadHolder& read);

    uint32_t m_read_tag = 0;
    uint32_t m_num_blocks = 0;
    std::string m_strand_id;
    std::string m_sequence;
    std::string m_qstring;
    std::vector<uint8_t> m_moves;
    std::vector<uint8_t> m_probs;
    uint64_t m_sequence_length = 0;
    size_t m_prob_columns = 0;
    bool m_has_base_mods = false;
    ErrorState m_error;
};

}  // namespace seq_relay
