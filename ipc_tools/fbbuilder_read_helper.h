#pragma once
// Writers that turn a read into vexil_ipc tables inside a builder the caller owns: the raw-signal
// block of a read with its metadata (client side), and the barcoding and alignment parts of a
// called block (server side). They keep no state; the calling thread owns the builder and only
// reads the read. The builder must not be inside an unfinished table or vector. After an
// exception the builder holds a partial buffer and must be discarded.

#include "interfaces/read_holder.h"
#include "ipc_tools/vexil_ipc_generated.h"

#include <cstddef>

namespace ipc_tools {

// The ReadBlockData of samples raw samples from sample_offset, block block_index of block_count,
// with the read's metadata. Missing or mistyped required keys raise std::out_of_range
// "Key '<key>' not found."; a read tag, sub tag, block index, block count or "duration" above 32
// bits raises std::out_of_range "<field> <value> does not fit in 32 bits." (the wire has 32 bits
// for them); a block outside the raw data raises std::out_of_range; a block that
// would push the buffer past the FlatBuffers size limit raises std::length_error.
flatbuffers::Offset<vexil_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                     const interfaces::ReadHolder& read, size_t samples,
                                                                     size_t block_index, size_t block_count,
                                                                     size_t sample_offset);

// Upper bound of the bytes append_read_block_data adds to a builder for a block of `samples`
// samples of this read: samples, strings, tables, vtables and padding.
[[nodiscard]] size_t read_block_data_size(const interfaces::ReadHolder& read, size_t samples);

// The DuplexPairingData from "channel", "mux" and "run_id"; the null offset unless all three exist.
flatbuffers::Offset<vexil_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const interfaces::ReadHolder& read);

// The BarcodeArrangementResults from the read's barcoding metadata; zeros and empty strings for
// what is missing. Never null.
flatbuffers::Offset<vexil_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

// One AlignmentResults per row of the read's alignment table, with the rows' SAM lines and BED
// lines from "alignment_sam_record" and "alignment_bed_lines"; the null offset for a read without
// alignment results. A BED hit without its BED line is a contract violation.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::AlignmentResults>>> append_alignment_results(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

}  // namespace ipc_tools
