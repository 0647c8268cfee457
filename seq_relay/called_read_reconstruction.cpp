/*
 * Rebuilds a called read from the blocks of a server's reply. read_first_block checks the
 * announced figures and writes metadata and alignments, append_block adds the pieces of later
 * blocks, finish turns the joined pieces into data sets, and merge_into hands the result to the
 * caller's read. reset must come before the next reply, because pieces are appended to whatever is
 * there. Metadata entries stay between reads and are written over, many through stored pointers,
 * while bit masks record which optional keys must go. A step that fails returns false and leaves
 * the reason in m_error.
 */
#include "seq_relay/called_read_reconstruction.h"

#include "interfaces/read_alignment.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace seq_relay {

namespace {

using brim::data_wrappers::v2::Metadata;

// Sizes announced by the first block only reserve memory, and never more than the read can need:
// a bogus figure must not turn into a huge allocation before any data has arrived. This cap is
// the last bound, for reads of many millions of samples.
constexpr uint64_t MAX_RESERVED_BYTES = uint64_t{64} << 20;

// The keys written, made once: a key longer than the short-string buffer would otherwise cost an
// allocation on every insert.
namespace keys {
const std::string trim_front = "trim_front";
const std::string trim_rear = "trim_rear";
const std::string barcode_score = "barcode_score";
const std::string barcode_kit = "barcode_kit";
const std::string barcode_arrangement = "barcode_arrangement";
const std::string barcode_variant = "barcode_variant";
const std::string barcode_front_score = "barcode_front_score";
// At 29 characters this is beyond the 15 to 22 that common standard libraries store inside the
// string itself.
const std::string barcode_front_foundseq_length = "barcode_front_foundseq_length";
const std::string barcode_front_begin_index = "barcode_front_begin_index";
const std::string barcode_rear_score = "barcode_rear_score";
const std::string barcode_rear_foundseq_length = "barcode_rear_foundseq_length";
const std::string barcode_rear_end_index = "barcode_rear_end_index";
const std::string strand_id = "strand_id";
const std::string duplex_strand_1 = "duplex_strand_1";
const std::string duplex_strand_2 = "duplex_strand_2";
const std::string is_duplex_parent = "is_duplex_parent";
const std::string duration = "duration";
const std::string start_time = "start_time";
const std::string num_kelburn_events = "num_kelburn_events";
const std::string basecall_type = "basecall_type";
const std::string model_version_id = "model_version_id";
const std::string modbase_model_version_id = "modbase_model_version_id";
const std::string mean_qscore = "mean_qscore";
const std::string model_stride = "model_stride";
const std::string median = "median";
const std::string med_abs_dev = "med_abs_dev";
const std::string trimmed_samples = "trimmed_samples";
const std::string poly_tail_length = "poly_tail_length";
const std::string trimmed_duration = "trimmed_duration";
const std::string num_events = "num_events";
const std::string trimmed_events = "trimmed_events";
const std::string sequence_length = "sequence_length";
const std::string scaling_median = "scaling_median";
const std::string scaling_med_abs_dev = "scaling_med_abs_dev";
const std::string scaling_version = "scaling_version";
const std::string base_mod_alphabet = "base_mod_alphabet";
const std::string base_mod_long_names = "base_mod_long_names";
const std::string base_mod_context = "base_mod_context";
const std::string alignment_sam_record = "alignment_sam_record";
const std::string alignment_bed_lines = "alignment_bed_lines";
}  // namespace keys

// The keys every reply writes, each with its place among the reconstruction's kept values.
enum KeptKey : size_t {
    // Counts from zero, as the enumerators index m_kept.at. A new one goes before KEPT_KEY_COUNT,
    // and KEPT_VALUES must grow with it, or the static_assert in `keep` stops the build.
    KEPT_STRAND_ID,
    KEPT_IS_DUPLEX_PARENT,
    KEPT_DURATION,
    KEPT_START_TIME,
    KEPT_NUM_KELBURN_EVENTS,
    KEPT_BASECALL_TYPE,
    KEPT_MODEL_VERSION_ID,
    KEPT_MODBASE_MODEL_VERSION_ID,
    KEPT_MEAN_QSCORE,
    KEPT_MODEL_STRIDE,
    KEPT_MEDIAN,
    KEPT_MED_ABS_DEV,
    KEPT_TRIMMED_SAMPLES,
    KEPT_POLY_TAIL_LENGTH,
    KEPT_TRIMMED_DURATION,
    KEPT_NUM_EVENTS,
    KEPT_TRIMMED_EVENTS,
    KEPT_SEQUENCE_LENGTH,
    // A reply without base modifications writes this and the long names as empty texts, which is
    // why they are kept keys and not an optional group.
    KEPT_BASE_MOD_ALPHABET,
    KEPT_BASE_MOD_LONG_NAMES,
    KEPT_KEY_COUNT,
};

// Keys only some replies write, in the groups a reply writes together: an earlier reply's value
// must not outlive a later reply. A group's bit marks it in CalledReadReconstruction.
enum OptionalGroup : unsigned {
    // One bit per group lets sets be subtracted: with SCALING and BARCODING held (4 + 16 = 20) and
    // SCALING written (4), 20 & ~4 = 16 leaves BARCODING to be dropped.
    DUPLEX_STRAND_1 = 1u << 0,
    DUPLEX_STRAND_2 = 1u << 1,
    SCALING = 1u << 2,
    // Apart from SCALING, because a reply can give scaling without a version.
    SCALING_VERSION = 1u << 3,
    BARCODING = 1u << 4,
    BASE_MOD_CONTEXT = 1u << 5,
    // (1 << 6) - 1 = 63 sets the six bits above; a seventh group needs the shift raised, or
    // drop_results would miss it.
    ALL_GROUPS = (1u << 6) - 1,
};
struct OptionalKeys {
    OptionalGroup group;
    std::vector<const std::string*> keys;
};
const OptionalKeys OPTIONAL_RESULT_KEYS[] = {
        {DUPLEX_STRAND_1, {&keys::duplex_strand_1}},
        {DUPLEX_STRAND_2, {&keys::duplex_strand_2}},
        {SCALING, {&keys::scaling_median, &keys::scaling_med_abs_dev}},
        {SCALING_VERSION, {&keys::scaling_version}},
        {BARCODING,
         {&keys::trim_front, &keys::trim_rear, &keys::barcode_score, &keys::barcode_kit, &keys::barcode_arrangement,
          &keys::barcode_variant, &keys::barcode_front_score, &keys::barcode_front_foundseq_length,
          &keys::barcode_front_begin_index, &keys::barcode_rear_score, &keys::barcode_rear_foundseq_length,
          &keys::barcode_rear_end_index}},
        {BASE_MOD_CONTEXT, {&keys::base_mod_context}},
};
// The alignment keys, the SAM and BED text among them.
constexpr std::string_view ALIGNMENT_KEY_PREFIX = "alignment_";
// The alignment keys whose text can be as long as the read.
const std::string* const ALIGNMENT_TEXT_KEYS[] = {&keys::alignment_sam_record, &keys::alignment_bed_lines};
// raw_data is not listed, so dropping the results leaves the read its samples.
constexpr dataset RESULT_DATASETS[] = {dataset::sequence, dataset::qstring, dataset::movement, dataset::base_mod_probs,
                                       dataset::align_results};

// A string field missing from the message is a null pointer; it becomes an empty text.
std::string text_of(const flatbuffers::String* text) {
    return text != nullptr ? text->str() : std::string();
}

void append_bytes(std::vector<uint8_t>& out, const flatbuffers::Vector<uint8_t>* bytes) {
    if (bytes != nullptr) {
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
}

void append_text(std::string& out, const flatbuffers::String* text) {
    if (text != nullptr) {
        out.append(text->data(), text->size());
    }
}

// One column per piece of the alphabet between single spaces; empty pieces count.
size_t probability_columns(const std::string& alphabet) {
    // "A C G T" has 3 spaces and gives 4 columns; two spaces in a row add an empty column, and an
    // empty alphabet still gives 1.
    return static_cast<size_t>(std::count(alphabet.begin(), alphabet.end(), ' ')) + 1;
}

// Writes its twelve keys whether or not a front or rear match is given, with zeros for a missing
// one, so no figure of an earlier read stays beside the new ones.
void set_barcoding(Metadata& metadata, const vexil_ipc::BarcodeArrangementResults& barcoding) {
    const auto* front = barcoding.front();
    const auto* rear = barcoding.rear();
    metadata.insert<int32_t>(keys::trim_front, barcoding.trim_front());
    metadata.insert<int32_t>(keys::trim_rear, barcoding.trim_rear());
    metadata.insert<float>(keys::barcode_score, barcoding.score());
    metadata.emplace(keys::barcode_kit, text_of(barcoding.kit()));
    metadata.emplace(keys::barcode_arrangement, text_of(barcoding.arrangement()));
    metadata.emplace(keys::barcode_variant, text_of(barcoding.variant()));
    metadata.insert<float>(keys::barcode_front_score, front != nullptr ? front->score() : 0.0f);
    metadata.insert<int32_t>(keys::barcode_front_foundseq_length, front != nullptr ? front->found_length() : 0);
    metadata.insert<int32_t>(keys::barcode_front_begin_index, front != nullptr ? front->index() : 0);
    metadata.insert<float>(keys::barcode_rear_score, rear != nullptr ? rear->score() : 0.0f);
    metadata.insert<int32_t>(keys::barcode_rear_foundseq_length, rear != nullptr ? rear->found_length() : 0);
    metadata.insert<int32_t>(keys::barcode_rear_end_index, rear != nullptr ? rear->index() : 0);
}

// Takes off the keys of the optional groups named by the bits.
void drop_optional_groups(Metadata& metadata, unsigned groups) {
    for (const auto& group : OPTIONAL_RESULT_KEYS) {
        if ((groups & group.group) == 0) {
            continue;
        }
        for (const std::string* key : group.keys) {
            // A named group's keys may be absent: drop_results names all groups for a read that
            // may hold none.
            if (metadata.exists(*key)) {
                metadata.remove(*key);
            }
        }
    }
}

void drop_alignment_keys(Metadata& metadata) {
    for (const auto& key : metadata.get_keys()) {
        // Goes by the prefix, so alignment keys other than the SAM and BED texts go too.
        if (key.name.starts_with(ALIGNMENT_KEY_PREFIX)) {
            metadata.remove(key.name);
        }
    }
}

}  // namespace

// Strips a read of its results, except for the kept keys: a complete reply writes each of them
// anyway.
void drop_results(interfaces::ReadHolder& read) {
    for (const dataset key : RESULT_DATASETS) {
        read.datasets.erase(key);
    }
    drop_optional_groups(read.metadata, ALL_GROUPS);
    drop_alignment_keys(read.metadata);
}

uint64_t max_result_blocks(uint64_t samples, size_t block_size) {
    const uint64_t block = std::max<uint64_t>(block_size, 1);
    // Rounds up without adding to `samples`, which could overflow: 10500 samples in blocks of 4000
    // give 2 + 1 = 3. No samples still count as one block, and a block size of 0 is taken as 1.
    const uint64_t raw_blocks = std::max<uint64_t>(samples / block + (samples % block != 0 ? 1 : 0), 1);
    return raw_blocks * MAX_RESULT_BLOCKS_PER_RAW_BLOCK;
}

// Writes a value that comes with every reply. The first call for a place inserts the entry and
// stores its address; later calls assign through that address without looking up the key. This
// holds while the entry stays put in m_results.metadata, so a kept key must not be removed there.
// T must be the same at each call for a place, since the void pointer does not record it.
template <typename T, typename Value>
void CalledReadReconstruction::keep(size_t place, const std::string& key, Value&& value) {
    static_assert(KEPT_KEY_COUNT == KEPT_VALUES);
    void*& kept = m_kept.at[place];
    if (kept != nullptr) {
        *static_cast<T*>(kept) = std::forward<Value>(value);
        return;
    }
    m_results.metadata.emplace<T>(key, T(std::forward<Value>(value)));
    T* stored = nullptr;
    (void)m_results.metadata.extract(key, stored);
    kept = stored;
}

// Returns false at the first figure it refuses, by which time some keys may be written; the bits
// in m_optional_written let reset account for the optional ones.
bool CalledReadReconstruction::read_first_block(const vexil_ipc::ReadBlockData& block, uint64_t samples,
                                                size_t block_size) {
    const uint64_t max_blocks = max_result_blocks(samples, block_size);
    m_read_tag = block.read_tag();
    m_sub_tag = block.sub_tag();
    m_num_blocks = block.num_blocks();
    const std::string tag_text = std::to_string(m_read_tag);
    if (m_num_blocks > max_blocks) {
        return fail(ConnectionError::bad_reply, "Server announced " + std::to_string(m_num_blocks) +
                                                        " result blocks for read " + tag_text + ", more than the " +
                                                        std::to_string(max_blocks) + " it can need");
    }
    const auto* called = block.called_block();
    if (called == nullptr) {
        return fail(ConnectionError::invalid_response, "Returned block carries no basecall results for read: " + tag_text);
    }

    auto& metadata = m_results.metadata;
    m_strand_id = text_of(block.strand_id());
    keep<std::string>(KEPT_STRAND_ID, keys::strand_id, m_strand_id);
    if (block.duplex_strand_1() != nullptr) {
        m_optional_written |= DUPLEX_STRAND_1;
        metadata.insert(keys::duplex_strand_1, block.duplex_strand_1()->str());
    }
    if (block.duplex_strand_2() != nullptr) {
        m_optional_written |= DUPLEX_STRAND_2;
        metadata.insert(keys::duplex_strand_2, block.duplex_strand_2()->str());
    }
    keep<bool>(KEPT_IS_DUPLEX_PARENT, keys::is_duplex_parent, block.is_duplex_parent());

    const uint64_t duration = block.duration();
    if (duration == 0) {
        return fail(ConnectionError::failed, "Duration metadata missing for submitted read: " + tag_text);
    }
    const uint64_t trimmed_samples = called->trimmed_samples();
    // Guards the unsigned subtraction for trimmed_duration: 4000 - 100 gives 3900, whereas 4000 -
    // 4100 would wrap to nearly 2^64.
    if (trimmed_samples > duration) {
        return fail(ConnectionError::bad_reply, "Trimmed samples " + std::to_string(trimmed_samples) +
                                                        " exceed the duration " + std::to_string(duration) +
                                                        " of read " + tag_text);
    }
    keep<uint64_t>(KEPT_DURATION, keys::duration, duration);
    keep<uint64_t>(KEPT_START_TIME, keys::start_time, block.start_time());
    keep<uint64_t>(KEPT_NUM_KELBURN_EVENTS, keys::num_kelburn_events, block.num_kelburn_events());

    m_sequence_length = called->sequence_length();
    const auto* base_mods = called->base_mods();
    m_has_base_mods = base_mods != nullptr;
    std::string alphabet;
    if (m_has_base_mods) {
        alphabet = text_of(base_mods->alphabet());
        m_prob_columns = probability_columns(alphabet);
    }
    // The pieces of a one-block reply are all here, and appending them takes just what they need.
    // For more blocks: a read has at most one move, and one base, per sample.
    if (m_num_blocks > 1) {
        // The smallest bound wins: 1000000 announced moves for a read of 40000 samples reserve
        // 40000 bytes. It is no limit on the data; longer pieces make the vector grow.
        m_moves.reserve(std::min({uint64_t{called->num_moves()}, samples, MAX_RESERVED_BYTES}));
        if (m_has_base_mods) {
            // Fewer than 2^32 bases by fewer than 2^32 columns (one per space of the alphabet).
            const uint64_t bases = std::min(m_sequence_length, samples);
            m_probs.reserve(std::min(bases * m_prob_columns, MAX_RESERVED_BYTES));
        }
    }

    const uint64_t model_stride = called->model_stride();
    const uint64_t trimmed_duration = duration - trimmed_samples;
    keep<std::string>(KEPT_BASECALL_TYPE, keys::basecall_type, text_of(called->basecall_type()));
    keep<std::string>(KEPT_MODEL_VERSION_ID, keys::model_version_id, text_of(called->model_version_id()));
    keep<std::string>(KEPT_MODBASE_MODEL_VERSION_ID, keys::modbase_model_version_id, text_of(called->modbase_model_version_id()));
    keep<float>(KEPT_MEAN_QSCORE, keys::mean_qscore, called->mean_qscore());
    keep<uint64_t>(KEPT_MODEL_STRIDE, keys::model_stride, model_stride);
    keep<float>(KEPT_MEDIAN, keys::median, called->median());
    keep<float>(KEPT_MED_ABS_DEV, keys::med_abs_dev, called->med_abs_dev());
    keep<uint64_t>(KEPT_TRIMMED_SAMPLES, keys::trimmed_samples, trimmed_samples);
    keep<int32_t>(KEPT_POLY_TAIL_LENGTH, keys::poly_tail_length, called->poly_tail_length());
    keep<uint64_t>(KEPT_TRIMMED_DURATION, keys::trimmed_duration, trimmed_duration);
    // Whole events, rounded down: a duration of 4003 with a stride of 5 gives 800. A stride of 0
    // gives 0 instead of a division by zero.
    keep<uint64_t>(KEPT_NUM_EVENTS, keys::num_events, model_stride == 0 ? 0 : duration / model_stride);
    keep<uint64_t>(KEPT_TRIMMED_EVENTS, keys::trimmed_events, model_stride == 0 ? 0 : trimmed_duration / model_stride);
    keep<uint64_t>(KEPT_SEQUENCE_LENGTH, keys::sequence_length, m_sequence_length);

    if (const auto* scaling = called->scaling()) {
        m_optional_written |= SCALING;
        metadata.insert<float>(keys::scaling_median, scaling->median());
        metadata.insert<float>(keys::scaling_med_abs_dev, scaling->med_abs_dev());
        if (scaling->version() != nullptr) {
            m_optional_written |= SCALING_VERSION;
            metadata.emplace(keys::scaling_version, scaling->version()->str());
        }
    }
    if (const auto* barcoding = called->barcoding()) {
        m_optional_written |= BARCODING;
        set_barcoding(metadata, *barcoding);
    }
    if (called->alignments() != nullptr && called->alignments()->size() > 0) {
        // Set before the rows are read, so reset removes alignment keys however read_alignments
        // ends.
        m_alignment_keys = true;
        if (!read_alignments(*called)) {
            return false;
        }
    }

    append_pieces(*called);
    if (m_has_base_mods) {
        keep<std::string>(KEPT_BASE_MOD_ALPHABET, keys::base_mod_alphabet, std::move(alphabet));
        keep<std::string>(KEPT_BASE_MOD_LONG_NAMES, keys::base_mod_long_names, text_of(base_mods->long_names()));
        m_optional_written |= BASE_MOD_CONTEXT;
        metadata.emplace(keys::base_mod_context, text_of(base_mods->context()));
    } else {
        // Written even with nothing to say, to replace what an earlier read left in the kept
        // entries.
        keep<std::string>(KEPT_BASE_MOD_ALPHABET, keys::base_mod_alphabet, std::string());
        keep<std::string>(KEPT_BASE_MOD_LONG_NAMES, keys::base_mod_long_names, std::string());
    }
    // Every key this reply writes is in; those an earlier read left and this one did not write go.
    drop_optional_groups(metadata, m_optional_held & ~m_optional_written);
    m_optional_held = m_optional_written;
    return true;
}

// Takes nothing but the pieces; the tags and metadata come from the first block alone. Blocks must
// be given in order, as each piece goes straight to the end of its buffer.
bool CalledReadReconstruction::append_block(const vexil_ipc::ReadBlockData& block) {
    const auto* called = block.called_block();
    if (called == nullptr) {
        return fail(ConnectionError::invalid_response,
                    "Failed to get next block from server, block without basecall results for read: " +
                            std::to_string(m_read_tag));
    }
    append_pieces(*called);
    return true;
}

bool CalledReadReconstruction::finish() {
    // One value per base and column: 500 bases by 4 columns must come to 2000. The count can be
    // checked only once the pieces of all blocks are joined. A read without probabilities passes.
    if (!m_probs.empty() && m_probs.size() != m_sequence_length * m_prob_columns) {
        return fail(ConnectionError::bad_reply,
                    "Base modification probabilities of read " + std::to_string(m_read_tag) + " hold " +
                            std::to_string(m_probs.size()) + " values, not " + std::to_string(m_sequence_length) +
                            " bases by " + std::to_string(m_prob_columns) + " columns");
    }
    auto& datasets = m_results.datasets;
    // Stored even if empty: merge_into takes a sequence in a read as the sign that it has carried
    // results before.
    datasets[dataset::sequence].own(std::move(m_sequence));
    datasets[dataset::qstring].own(std::move(m_qstring));
    // Left out when empty, unlike the sequence and quality texts, so a read can lack this key.
    if (!m_moves.empty()) {
        datasets[dataset::movement].own(std::move(m_moves), 0, 0);
    }
    if (!m_probs.empty()) {
        datasets[dataset::base_mod_probs].own(std::move(m_probs), m_sequence_length, m_prob_columns);
    }
    return true;
}

// Expects finish to have succeeded, and empties the data sets into the read. Afterwards m_results
// still holds its metadata, without the two alignment texts.
void CalledReadReconstruction::merge_into(interfaces::ReadHolder& read) {
    // Every reply gives a sequence, so only a read that came back before can carry old results.
    if (read.datasets.contains(dataset::sequence)) {
        drop_results(read);
    }
    // The alignment texts can be as long as the read, and reset drops them anyway: they move.
    std::string texts[std::size(ALIGNMENT_TEXT_KEYS)];
    bool moved[std::size(ALIGNMENT_TEXT_KEYS)] = {};
    for (size_t i = 0; m_alignment_keys && i < std::size(ALIGNMENT_TEXT_KEYS); ++i) {
        std::string* text = nullptr;
        (void)m_results.metadata.extract(*ALIGNMENT_TEXT_KEYS[i], text);
        if (text != nullptr) {
            texts[i] = std::move(*text);
            // Removed before the merge, which would otherwise copy the emptied text into the read.
            m_results.metadata.remove(*ALIGNMENT_TEXT_KEYS[i]);
            moved[i] = true;
        }
    }
    // The rest is copied, so that the entries stay here to be written over by the next read: the
    // values every reply writes then cost no new node, and a text no allocation when it fits.
    read.metadata.merge(m_results.metadata);
    for (size_t i = 0; i < std::size(ALIGNMENT_TEXT_KEYS); ++i) {
        if (moved[i]) {
            read.metadata.emplace(*ALIGNMENT_TEXT_KEYS[i], std::move(texts[i]));
        }
    }
    // The data sets' nodes change maps whole; a key the read holds already takes the value.
    read.datasets.merge(m_results.datasets);
    // What the merge left behind is assigned, so the new value wins over the one the read held.
    for (auto& [key, data] : m_results.datasets) {
        read.datasets[key] = std::move(data);
    }
    m_results.datasets.clear();
}

// Leaves m_kept alone: its pointers lead to metadata entries that stay. The alignment keys belong
// to no optional group, so they are taken off here rather than by the next first block.
void CalledReadReconstruction::reset() {
    // The metadata keys stay for the next read to write over; the first block takes off those it
    // does not write again. A first block that stopped half-way may have written some.
    m_optional_held |= m_optional_written;
    // The held set now covers both replies: 4 held and 16 written make 20, so the next first block
    // drops whichever group it does not write.
    m_optional_written = 0;
    if (m_alignment_keys) {
        drop_alignment_keys(m_results.metadata);
        m_alignment_keys = false;
    }
    m_results.datasets.clear();
    m_read_tag = 0;
    m_sub_tag = 0;
    m_num_blocks = 0;
    m_strand_id.clear();
    // finish moves these buffers out, and a moved-from string or vector has no certain content;
    // clearing makes them empty for the next appends.
    m_sequence.clear();
    m_qstring.clear();
    m_moves.clear();
    m_probs.clear();
    m_sequence_length = 0;
    m_prob_columns = 0;
    m_has_base_mods = false;
    m_error = {};
}

// Returns false so that a caller can record the error and leave in one statement.
bool CalledReadReconstruction::fail(ConnectionError error, std::string message) {
    m_error = {error, std::move(message)};
    return false;
}

void CalledReadReconstruction::append_pieces(const vexil_ipc::CalledBlockData& called) {
    append_text(m_sequence, called.sequence());
    append_text(m_qstring, called.qstring());
    append_bytes(m_moves, called.moves());
    // If the first block had no base modifications, m_prob_columns is 0, and probabilities from a
    // later block make finish refuse the read.
    if (const auto* base_mods = called.base_mods()) {
        append_bytes(m_probs, base_mods->probs());
    }
}

// Needs a non-null list of hits, which read_first_block checks. Fills one table row per hit
// through `columns` and joins the hits' SAM and BED texts on the way. Nothing goes into m_results
// until the rows are through, so a refused name leaves no partial table behind.
bool CalledReadReconstruction::read_alignments(const vexil_ipc::CalledBlockData& called) {
    const auto& hits = *called.alignments();
    auto table = interfaces::ReadAlignmentHelper::create_alignment_table(hits.size());
    interfaces::AlignmentColumns<brim::data_wrappers::v2::DataTable> columns(table);

    std::string sam_text;
    std::string bed_text;
    for (flatbuffers::uoffset_t row = 0; row < hits.size(); ++row) {
        const auto* hit = hits.Get(row);
        const std::string name = text_of(hit->genome());
        // The copy below takes the closing NUL along, so the length is checked first; the figure
        // in the message counts that NUL, hence the + 1.
        if (name.size() > MAX_GENOME_NAME_LENGTH) {
            return fail(ConnectionError::bad_reply, "Alignment genome name " + name +
                                                            " exceeds maximum allowed size of " +
                                                            std::to_string(MAX_GENOME_NAME_LENGTH + 1));
        }
        std::memcpy(&columns.genome[row], name.c_str(), name.size() + 1);
        columns.direction[row] = hit->direction();
        columns.genome_start[row] = hit->genome_start();
        columns.genome_end[row] = hit->genome_end();
        columns.strand_start[row] = hit->strand_start();
        columns.strand_end[row] = hit->strand_end();
        columns.num_events[row] = hit->num_events();
        columns.num_insertions[row] = hit->num_insertions();
        columns.num_deletions[row] = hit->num_deletions();
        columns.num_aligned[row] = hit->num_aligned();
        columns.num_correct[row] = hit->num_correct();
        columns.coverage[row] = hit->coverage();
        columns.identity[row] = hit->identity();
        columns.accuracy[row] = hit->accuracy();
        columns.strand_score[row] = hit->strand_score();
        columns.mapping_quality[row] = hit->mapping_quality();
        columns.is_secondary[row] = hit->is_secondary() ? 1 : 0;
        columns.is_supplementary[row] = hit->is_supplementary() ? 1 : 0;
        columns.bed_hits[row] = hit->bed_hits();

        // Added for each row after the first even if its record is missing: one-line records a,
        // none and c give "a", an empty line and "c", so a line keeps its row's place.
        if (row > 0) {
            sam_text += '\n';
        }
        append_text(sam_text, hit->sam_record());
        // A row without BED hits adds no line break: hits of 0, 2 and 1 give the second row's
        // lines, a break and the third's.
        if (!bed_text.empty() && hit->bed_hits() != 0) {
            bed_text += '\n';
        }
        append_text(bed_text, hit->bed_lines());
    }
    if (!sam_text.empty()) {
        m_results.metadata.emplace(keys::alignment_sam_record, std::move(sam_text));
    }
    if (!bed_text.empty()) {
        m_results.metadata.emplace(keys::alignment_bed_lines, std::move(bed_text));
    }
    // The table moves away here, so `columns` must not be used from this point on.
    m_results.datasets[dataset::align_results].own(std::move(table));
    // The table was built just above, so its rows can be read.
    interfaces::ReadAlignmentHelper::copy_alignment_results_to_metadata(m_results);
    return true;
}

}  // namespace seq_relay
