// Receiving path of the protocol under arbitrary frames: frame -> Message -> classification ->
// every field a client reads. Any input must end in a type, a typed error or an ignored
// empty message, never in a crash or an out-of-bounds read.

#include "ipc_tools/connected_info.h"
#include "ipc_tools/ipc_tools.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// Every field a reader looks at goes through here, so that the sanitizers see each access. Fields
// are folded by their bits, not their values: a NaN, a negative float or a large integer is a
// valid field, and arithmetic on it here would stop the run before the library had read the rest.
volatile uint64_t g_sink = 0;

// Folds its arguments from left to right, so their order shapes the result. With the sink at 0 on
// a little-endian machine, folding the bytes 1 and 2 gives 1 and then 1 * 31 + 2 = 33.
template <typename... T>
void fold(const T... values) {
    const auto one = [](const auto value) {
        static_assert(std::is_trivially_copyable_v<decltype(value)> && sizeof(value) <= sizeof(uint64_t));
        // Cleared first because a narrow value fills only part of the eight bytes: an int8_t of -1
        // sets one byte to 255 and leaves the other seven at zero, without sign extension.
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(value));
        // Unsigned arithmetic wraps by definition, and the volatile sink keeps the compiler from
        // dropping the reads that feed it.
        g_sink = g_sink * 31 + bits;
    };
    (one(values), ...);
}

// Null stands for a field the sender left out. The copy takes the length stored in the buffer, not
// the first NUL, so embedded NULs and the bytes after them are read too.
void touch(const flatbuffers::String* text) {
    if (text != nullptr) {
        const std::string copy = text->str();
        for (const char character : copy) {
            fold(character);
        }
    }
}

// Suits scalar elements. Iterating a vector of strings or tables yields pointers, and folding
// those would read addresses instead of content, which is why read_message walks the config names
// itself.
template <typename T>
void touch(const flatbuffers::Vector<T>* values) {
    if (values != nullptr) {
        for (const auto value : *values) {
            fold(value);
        }
    }
}

// Scalars missing from a table read as their schema defaults, so only strings, vectors and nested
// tables can be null; the overloads above take care of the first two, the tests below of the
// tables.
void touch(const vexil_ipc::CalledBlockData* called) {
    if (called == nullptr) {
        return;
    }
    fold(called->num_moves(), called->sequence_length(), called->model_stride(), called->trimmed_samples(),
         called->poly_tail_length(), called->mean_qscore(), called->median(), called->med_abs_dev());
    touch(called->sequence());
    touch(called->qstring());
    touch(called->basecall_type());
    touch(called->model_version_id());
    touch(called->modbase_model_version_id());
    touch(called->moves());
    if (const auto* scaling = called->scaling()) {
        fold(scaling->median(), scaling->med_abs_dev());
        touch(scaling->version());
    }
    if (const auto* mods = called->base_mods()) {
        touch(mods->alphabet());
        touch(mods->long_names());
        touch(mods->context());
        touch(mods->probs());
    }
    if (const auto* barcoding = called->barcoding()) {
        fold(barcoding->trim_front(), barcoding->trim_rear(), barcoding->score());
        touch(barcoding->arrangement());
        touch(barcoding->kit());
        touch(barcoding->variant());
        // Either end of the barcode may be absent on its own, so each is tested separately.
        for (const auto* result : {barcoding->front(), barcoding->rear()}) {
            if (result != nullptr) {
                touch(result->id());
                fold(result->score(), result->index(), result->found_length());
            }
        }
    }
    if (const auto* alignments = called->alignments()) {
        // Only the vector needs a null test: its elements are stored as offsets, which iteration
        // turns into pointers.
        for (const auto* hit : *alignments) {
            touch(hit->genome());
            touch(hit->sam_record());
            touch(hit->bed_lines());
            fold(hit->genome_start(), hit->genome_end(), hit->strand_start(), hit->strand_end(), hit->num_events(),
                 hit->num_insertions(), hit->num_deletions(), hit->num_aligned(), hit->num_correct(),
                 hit->strand_score(), hit->bed_hits(), hit->direction(), hit->mapping_quality(), hit->is_secondary(),
                 hit->is_supplementary(), hit->coverage(), hit->identity(), hit->accuracy());
        }
    }
}

// Serves raw and called blocks alike. Whichever payload a block lacks arrives as null in the
// samples or called_block call and is skipped there.
void touch(const vexil_ipc::ReadBlockData* block) {
    if (block == nullptr) {
        return;
    }
    fold(block->read_tag(), block->block_index(), block->num_blocks(), block->duration(), block->sub_tag(),
         block->start_time(), block->num_kelburn_events(), block->is_duplex_parent(), block->daq_offset(),
         block->daq_scaling(), block->sampling_rate());
    touch(block->read_id());
    touch(block->strand_id());
    touch(block->duplex_strand_1());
    touch(block->duplex_strand_2());
    touch(block->sequencing_kit());
    touch(block->flow_cell_product_code());
    touch(block->samples());
    if (const auto* pairing = block->duplex_pairing()) {
        fold(pairing->channel(), pairing->mux());
        touch(pairing->run_id());
    }
    touch(block->called_block());
}

// Expects a message that is neither empty nor of an invalid protocol; the entry point sorts those
// out. The batch, config and statistics cases use their content without a null test, so they
// depend on the message type agreeing with the content it carries, because content_as_... returns
// null for any other table.
void read_message(const ipc_tools::Message& message) {
    using namespace ipc_tools;
    const auto version = message.get_protocol_version();
    fold(version.major(), version.minor(), version.patch());
    const auto* data = message.get_message_data();
    touch(data->client_uid());
    switch (message.get_type()) {
    case RETURN_FIRST_CALLED_BLOCK:
    case RETURN_NEXT_CALLED_BLOCK:
    case PASS_FIRST_RAW_BLOCK:
    case PASS_NEXT_RAW_BLOCK:
        touch(data->content_as_ReadBlockData());
        break;
    case RETURN_COMPLETED_BATCH:
    case PASS_READ_BATCH:
        if (const auto* reads = data->content_as_ReadBatchData()->reads()) {
            for (const auto* read : *reads) {
                touch(read);
            }
        }
        break;
    case RETURN_CONFIGS: {
        const auto* configs = data->content_as_ConfigData();
        if (const auto* entries = configs->configs()) {
            for (const auto* entry : *entries) {
                touch(entry->name());
                touch(entry->model_version_id());
                fold(entry->duplex());
            }
        }
        if (const auto* indices = configs->indices()) {
            for (const auto* index : *indices) {
                touch(index->name());
                touch(index->sam_header());
            }
        }
        if (const auto* names = configs->names()) {
            for (const auto* name : *names) {
                touch(name);
            }
        }
        if (const auto* kits = configs->barcode_kits()) {
            for (const auto* kit : *kits) {
                touch(kit->kit_name());
                touch(kit->pattern());
                fold(kit->both_ends(), kit->naming_flag(), kit->first_index(), kit->last_index());
            }
        }
        break;
    }
    case RETURN_STATISTICS: {
        const auto* stats = data->content_as_ServerStats();
        fold(stats->lifetime_reads_in(), stats->lifetime_reads_out(), stats->period_reads_in(),
             stats->period_reads_out());
        if (const auto* clients = stats->clients()) {
            for (const auto* client : *clients) {
                fold(client->input_read_count(), client->output_read_count());
            }
        }
        break;
    }
    // The code comes from the library's own decoder rather than the raw request, so that decoder
    // runs on arbitrary input as well.
    case QUERY:
        fold(get_query_code(message));
        break;
    // The types without a case of their own carry a simple request or a simple reply. With
    // neither, nothing is folded here, but the copy below still runs.
    default:
        if (const auto* request = data->content_as_SimpleRequestData()) {
            fold(request->value());
            touch(request->text());
        } else if (const auto* reply = data->content_as_SimpleReplyData()) {
            fold(reply->value());
            touch(reply->text());
            // Only the text of a CONNECTED reply is parsed as connection info. A text that does
            // not parse folds as false, which is a valid outcome.
            if (message.get_type() == CONNECTED && reply->text() != nullptr) {
                fold(ConnectedInfo::parse(reply->text()->str()).has_value());
            }
        }
    }
    // Copying comes after the type switch, so every message that gets through it is duplicated and
    // the duplicate asked for its type.
    const Message copy = message.copy();
    fold(copy.get_type());
}

}  // namespace

// The frame takes its own copy of the input, which libFuzzer does not allow the target to change.
// It is then moved into the message, so nothing below may use the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zmq::message_t frame(data, size);
    try {
        const ipc_tools::Message message(std::move(frame));
        // Both conditions count: an UNSET message that does hold data goes on to read_message and
        // ends in its default case.
        if (message.get_type() == ipc_tools::UNSET && message.empty()) {
            return 0;
        }
        if (message.get_type() == ipc_tools::INVALID_PROTOCOL) {
            return 0;
        }
        // Inside the try block because field access may throw as well as construction. Only
        // std::runtime_error is an expected refusal; another exception type escapes and is
        // reported as a crash.
        read_message(message);
    } catch (const std::runtime_error&) {
        // "Invalid MessageData in Message.": a refused frame.
    }
    return 0;
}
