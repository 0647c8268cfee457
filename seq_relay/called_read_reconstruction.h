#pragma once
// CalledReadReconstruction: turns the blocks the server returns for one read into that read's
// results. The first block gives the metadata, the alignment table and the SAM and BED text;
// every block adds its piece of the sequence, qualities, moves and modified-base probabilities,
// which are joined in block order. Everything is built in a results read of its own, and only
// merge_into writes the caller's read, once the whole reply is in: a reply that fails half-way
// leaves the read as it was, ready to be sent again. The blocks come from outside, so nothing
// absent is dereferenced (a missing text reads as empty) and every size is checked before it is
// used. It does not talk to the server: its caller fetches the further blocks. Used on one
// thread; reset() makes it ready for the next read without giving up what it has allocated.

#include "interfaces/read_holder.h"
#include "ipc_tools/vexil_ipc_generated.h"
#include "seq_relay/connection_error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace seq_relay {

// The longest alignment genome name a row of the alignment table can hold.
inline constexpr size_t MAX_GENOME_NAME_LENGTH = 252;
// A called read may come back in at most this many blocks for each block of raw signal it was
// sent in; a server announcing more gets a bad reply, before any further block is asked for.
inline constexpr uint64_t MAX_RESULT_BLOCKS_PER_RAW_BLOCK = 16;
// The most sub-reads the server may return for one read; more is a bad reply.
inline constexpr size_t MAX_SUB_READS_PER_READ = 64;

// The most result blocks a read of `samples` samples, sent in blocks of `block_size` samples,
// can need.
[[nodiscard]] uint64_t max_result_blocks(uint64_t samples, size_t block_size);

// Takes the results of an earlier reply off a read: its result data sets, and the result keys a
// reply does not always write (the others every reply writes again).
void drop_results(interfaces::ReadHolder& read);

class CalledReadReconstruction {
public:
    // Takes the first block's metadata and alignment results and keeps its pieces. `samples` is
    // the read as the caller passed it, sent in raw blocks of `block_size`: it bounds the blocks
    // the reply may announce and the memory set aside for pieces still to come. False, with
    // error() saying why, when the block cannot be used, also when it announces more than
    // max_result_blocks(samples, block_size) blocks or more trimmed samples than its duration.
    [[nodiscard]] bool read_first_block(const vexil_ipc::ReadBlockData& block, uint64_t samples, size_t block_size);
    // Keeps the pieces of a further block; nothing else of it is read.
    [[nodiscard]] bool append_block(const vexil_ipc::ReadBlockData& block);
    // Every block is in: the joined pieces become the sequence, qualities, moves and
    // probabilities. False when the probabilities do not fill the matrix of the sequence length
    // by the alphabet's columns.
    [[nodiscard]] bool finish();
    // Puts the finished results into read: every result key replaces the read's value and every
    // result data set the read's; results of an earlier reply on the read go first, so none of
    // them survives next to the new ones. The data sets and the alignment texts move; the rest
    // of the metadata is copied.
    void merge_into(interfaces::ReadHolder& read);
    // Ready for another read. The keys every reply writes are kept, to be written over.
    void reset();

    // The results so far, as the read will carry them; after reset, also the keys every reply
    // writes, with the values of the read before, until they are written again.
    [[nodiscard]] const interfaces::ReadHolder& results() const { return m_results; }
    // Blocks of the read as the first block announces them (0 and 1 both mean one).
    [[nodiscard]] uint32_t num_blocks() const { return m_num_blocks; }
    [[nodiscard]] uint32_t read_tag() const { return m_read_tag; }
    [[nodiscard]] uint32_t sub_tag() const { return m_sub_tag; }
    [[nodiscard]] const std::string& strand_id() const { return m_strand_id; }
    [[nodiscard]] const ErrorState& error() const { return m_error; }

private:
    [[nodiscard]] bool fail(ConnectionError error, std::string message);
    // Writes a value of a key every reply writes: stored the first time, then written in place
    // through its kept address.
    template <typename T, typename Value>
    void keep(size_t place, const std::string& key, Value&& value);
    void append_pieces(const vexil_ipc::CalledBlockData& called);
    // The alignment table, with the SAM and BED text, of a first block with alignment hits.
    [[nodiscard]] bool read_alignments(const vexil_ipc::CalledBlockData& called);

    // The addresses of the values of the keys every reply writes in m_results' metadata, which
    // keeps those entries from read to read; a moved-from reconstruction finds them again.
    static constexpr size_t KEPT_VALUES = 20;
    struct KeptValues {
        std::array<void*, KEPT_VALUES> at{};
        KeptValues() = default;
        KeptValues(KeptValues&& other) noexcept : at(std::exchange(other.at, {})) {}
        KeptValues& operator=(KeptValues&& other) noexcept {
            at = std::exchange(other.at, {});
            return *this;
        }
    };

    interfaces::ReadHolder m_results;
    KeptValues m_kept;
    uint32_t m_read_tag = 0;
    uint32_t m_sub_tag = 0;
    uint32_t m_num_blocks = 0;
    std::string m_strand_id;
    std::string m_sequence;
    std::string m_qstring;
    std::vector<uint8_t> m_moves;
    std::vector<uint8_t> m_probs;
    uint64_t m_sequence_length = 0;
    size_t m_prob_columns = 0;
    bool m_has_base_mods = false;
    // Groups of the keys a reply does not always write, as bits: those the metadata may hold from
    // earlier reads, and those written for this read; and whether it may hold alignment keys.
    unsigned m_optional_held = 0;
    unsigned m_optional_written = 0;
    bool m_alignment_keys = false;
    ErrorState m_error;
};

}  // namespace seq_relay
