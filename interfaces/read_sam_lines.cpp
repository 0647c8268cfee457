// The SAM and BED lines of a called read (ReadAlignmentHelper's text operations).
#include "interfaces/bam_file_tags.h"
#include "interfaces/read_alignment.h"

#include "bam/bam_utils.h"
#include "bam/modbase_tags.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace interfaces {

namespace bam_file_tags {

// Each constant holds a SAM optional field up to its value, name and type letter included, and the
// value is appended straight after it. The letter has to match the writer used: i with
// add_integer, f with add_float, Z with add.
const std::string QSCORE_TAG = "qs:f:";
const std::string MUX_TAG = "mx:i:";
const std::string CHANNEL_TAG = "ch:i:";
const std::string READ_NUMBER_TAG = "rn:i:";
const std::string READ_START_TIME_TAG = "st:Z:";
const std::string SIGSTORE_FILE_TAG = "sg:Z:";
const std::string NUM_SAMPLES_TAG = "ns:i:";
const std::string TRIMMED_SAMPLES_TAG = "ts:i:";
const std::string SCALING_MEDIAN_TAG = "sm:f:";
const std::string SCALING_DISPERSION_TAG = "sd:f:";
const std::string SCALING_VERSION_TAG = "sv:Z:";
const std::string DURATION_SECONDS_TAG = "du:f:";
const std::string POLY_TAIL_LENGTH_TAG = "pt:i:";
const std::string PARENT_READ_TAG = "pi:Z:";
const std::string DUPLEX_TAG = "dx:i:";

}  // namespace bam_file_tags

namespace {

using brim::data_wrappers::v2::DataSetData;
using brim::data_wrappers::v2::Metadata;
using brim::data_wrappers::v2::VecView;
using brim::data_wrappers::v2::find_value;
using brim::data_wrappers::v2::optional_value;
using brim::data_wrappers::v2::required_value;

// Eleven mandatory columns are separated by ten tabs, so a line with exactly ten tabs still
// passes.
constexpr size_t MANDATORY_SAM_TABS = 10;

// The result refers either to the metadata's own string or to the shared static one, so it must
// not be used after the read's metadata changes or goes away.
const std::string& string_or_empty(const Metadata& metadata, const std::string& key) {
    static const std::string empty;
    const auto* value = find_value<std::string>(metadata, key);
    return value != nullptr ? *value : empty;
}

// The text of a string data set; `what` names it in the error when the read lacks it.
const std::string& read_text(const ReadHolder& read, dataset key, const char* what) {
    const auto data = read.datasets.find(key);
    if (data == read.datasets.end()) {
        throw std::runtime_error("Read " + read.metadata.get<read_data::read_id>() + " does not contain a " +
                                 what + "! Cannot generate SAM line.");
    }
    return data->second.get_string();
}

const std::string& read_sequence(const ReadHolder& read) {
    return read_text(read, dataset::sequence, "sequence");
}

// The tag writers take mutable views by interface; they only read through them.
VecView<uint8_t> byte_view(const DataSetData& data) {
    return VecView<uint8_t>(const_cast<uint8_t*>(data.get_array<uint8_t>()), data.count, 1);
}

// Collects "prefix value" fields separated by tabs.
class ReadTagText {
public:
    void add(const std::string& prefix, std::string_view value) {
        start(prefix);
        m_text += value;
    }

    template <typename Integer>
    void add_integer(const std::string& prefix, Integer value) {
        start(prefix);
        // The longest 64-bit values take 20 characters, sign included, so the conversion cannot
        // run out of room and its error code needs no check.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        m_text.append(buffer, result.ptr);
    }

    // As printf's %g writes the value widened to double.
    void add_float(const std::string& prefix, float value) {
        start(prefix);
        // Six significant digits with sign, point and exponent stay well below 32 characters. For
        // example, 0.1f widens to about 0.100000001 and is written as 0.1.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value),
                                          std::chars_format::general, 6);
        m_text.append(buffer, result.ptr);
    }

    std::string take() { return std::move(m_text); }

private:
    void start(const std::string& prefix) {
        // The tab goes before every field but the first, so the collected text neither starts nor
        // ends with one; whoever appends it to a line supplies the joining tab.
        if (!m_text.empty()) {
            m_text += '\t';
        }
        m_text += prefix;
    }

    std::string m_text;
};

// Fields appear in the order of the checks below, and a value the metadata lacks leaves its field
// out. The duplex field is written unconditionally, so the result is never empty.
std::string get_read_field_tags(const ReadHolder& read) {
    namespace tags = bam_file_tags;
    const Metadata& metadata = read.metadata;
    ReadTagText text;

    if (const auto* qscore = optional_value<float>(metadata, "mean_qscore")) {
        text.add_float(tags::QSCORE_TAG, *qscore);
    }
    if (const auto* mux = optional_value<uint32_t>(metadata, "mux")) {
        text.add_integer(tags::MUX_TAG, *mux);
    }
    if (const auto* channel = optional_value<int32_t>(metadata, "channel")) {
        text.add_integer(tags::CHANNEL_TAG, *channel);
    }
    if (const auto* read_number = optional_value<uint32_t>(metadata, "read_number")) {
        text.add_integer(tags::READ_NUMBER_TAG, *read_number);
    }
    if (const auto* time_stamp = optional_value<std::string>(metadata, "time_stamp")) {
        text.add(tags::READ_START_TIME_TAG, *time_stamp);
    }
    // Only the last path component is written: "/data/run/a.dat" gives "sg:Z:a.dat".
    if (const auto* file_name = find_value<std::string>(metadata, "filename");
        file_name != nullptr && !file_name->empty()) {
        text.add(tags::SIGSTORE_FILE_TAG, boost::filesystem::path(*file_name).filename().string());
    }
    // Kept beyond its own tag because the duration in seconds below is computed from the same
    // sample count; null means the read has none.
    const uint64_t* duration = nullptr;
    if (metadata.exists(read_data::duration::name)) {
        duration = &metadata.get<read_data::duration>();
        text.add_integer(tags::NUM_SAMPLES_TAG, *duration);
    }
    if (const auto* trimmed = optional_value<uint64_t>(metadata, "trimmed_samples")) {
        text.add_integer(tags::TRIMMED_SAMPLES_TAG, *trimmed);
    }
    // The median and dispersion are written only as a pair, and the version goes with them,
    // falling back to "med_mad" when the metadata names none.
    if (metadata.exists("scaling_median") && metadata.exists("scaling_med_abs_dev")) {
        text.add_float(tags::SCALING_MEDIAN_TAG, required_value<float>(metadata, "scaling_median"));
        text.add_float(tags::SCALING_DISPERSION_TAG,
                       required_value<float>(metadata, "scaling_med_abs_dev"));
        const auto* version = find_value<std::string>(metadata, "scaling_version");
        text.add(tags::SCALING_VERSION_TAG, version != nullptr ? *version : "med_mad");
    }
    // Samples divided by samples per second: 8000 samples at a rate of 4000 give "du:f:2".
    if (duration != nullptr && metadata.exists("sampling_rate")) {
        const float seconds =
            static_cast<float>(*duration) / required_value<float>(metadata, "sampling_rate");
        text.add_float(tags::DURATION_SECONDS_TAG, seconds);
    }
    // A negative length leaves the tag out, while a length of zero is still written as "pt:i:0".
    if (const auto* tail = find_value<int32_t>(metadata, "poly_tail_length"); tail != nullptr && *tail >= 0) {
        text.add_integer(tags::POLY_TAIL_LENGTH_TAG, *tail);
    }
    // A read whose "strand_id" differs from its "read_id", as a derived read's may, names the
    // latter as its parent. When both are equal the tag is left out.
    const std::string& read_id = string_or_empty(metadata, "read_id");
    if (string_or_empty(metadata, "strand_id") != read_id) {
        text.add(tags::PARENT_READ_TAG, read_id);
    }
    // 1 marks a duplex read, -1 a parent of one, and 0 everything else. A non-empty
    // "duplex_strand_1" wins, so the parent flag is looked at only without it.
    int duplex = 0;
    if (const auto* strand = find_value<std::string>(metadata, "duplex_strand_1");
        strand != nullptr && !strand->empty()) {
        duplex = 1;
    } else if (const auto* parent = find_value<bool>(metadata, "is_duplex_parent");
               parent != nullptr && *parent) {
        duplex = -1;
    }
    text.add_integer(tags::DUPLEX_TAG, duplex);
    return text.take();
}

// Hands out the lines of a newline-separated text; past the end, empty lines.
class LineReader {
public:
    // Only a view is kept, so the text must outlive the reader. An empty text is exhausted from
    // the start and yields no line of its own.
    explicit LineReader(std::string_view text) : m_rest(text), m_exhausted(text.empty()) {}

    bool exhausted() const { return m_exhausted; }

    std::string next() {
        if (m_exhausted) {
            return {};
        }
        const size_t end = m_rest.find('\n');
        std::string line(m_rest.substr(0, end));
        // A newline at the very end closes the last line and does not open another: "a\nb\n" gives
        // "a", then "b", and the reader is exhausted as soon as "b" is handed out.
        if (end == std::string_view::npos || end + 1 == m_rest.size()) {
            m_exhausted = true;
        } else {
            m_rest.remove_prefix(end + 1);
        }
        return line;
    }

private:
    std::string_view m_rest;
    bool m_exhausted;
};

// The RNAME column of a line with at least the mandatory columns.
std::string_view reference_name(std::string_view line) {
    // For "r1\t0\tchr1\t100" the tabs are at 2, 4 and 9, so the result is the 4 characters from 5
    // on, "chr1". It is a view into the line and must be used before that line changes.
    const size_t first_tab = line.find('\t');
    const size_t second_tab = line.find('\t', first_tab + 1);
    const size_t third_tab = line.find('\t', second_tab + 1);
    return line.substr(second_tab + 1, third_tab - second_tab - 1);
}

ReadAlignmentHelper::AlignmentSamLine make_unmapped_line(const ReadHolder& read) {
    const Metadata& metadata = read.metadata;
    std::string name = required_value<std::string>(metadata, "strand_id");
    // A duplex read is named after both of its strands, "first;second", in place of its own
    // "strand_id".
    if (metadata.exists("duplex_strand_1")) {
        name = required_value<std::string>(metadata, "duplex_strand_1") + ";" +
               required_value<std::string>(metadata, "duplex_strand_2");
    }
    const std::string& sequence = read_sequence(read);
    const std::string& qstring = read_text(read, dataset::qstring, "qstring");
    ReadAlignmentHelper::AlignmentSamLine line;
    std::string error;
    if (!brim::bam::util::make_unmapped_sam_line(line.sam_line, name, sequence, qstring, error)) {
        throw std::runtime_error("make_unmapped_sam_line failed: " + error);
    }
    return line;
}

// The tags are appended to the line in place: copying tag texts of a long read costs more than
// writing them.
void append_modified_base_tags(std::string& line, const ReadHolder& read,
                               const DataSetData& probabilities, uint8_t threshold) {
    const auto view = byte_view(probabilities);
    // The sequence comes from the read's data set, not from the SAM line, so even an aligned read
    // needs one here; otherwise read_text throws.
    const std::string& sequence = read_sequence(read);
    std::string error;
    line += '\t';
    if (!brim::bam::util::append_modbase_string(
            line, sequence, string_or_empty(read.metadata, "base_mod_alphabet"),
            string_or_empty(read.metadata, "base_mod_context"), view, threshold, error)) {
        throw std::runtime_error("generate_modbase_string failed: " + error);
    }
}

// A move table that cannot be written leaves the tag out.
void append_move_table_tag(std::string& line, const ReadHolder& read, const DataSetData& moves) {
    const auto view = byte_view(moves);
    const uint64_t model_stride = required_value<uint64_t>(read.metadata, "model_stride");
    // Only the low eight bits reach the writer, as a signed byte, so strides from 1 to 127 arrive
    // unchanged.
    const auto stride = static_cast<int8_t>(static_cast<uint8_t>(model_stride & 0xFF));
    // Taken before the tab is added, so that the resize on failure removes the tab along with
    // anything the writer had already appended.
    const size_t line_end = line.size();
    std::string error;
    line += '\t';
    if (!brim::bam::util::append_move_table_string(line, view, stride, error)) {
        line.resize(line_end);
    }
}

}  // namespace

// Rows and text are matched purely by position: row n takes the n-th SAM line and the next
// BedHits[n] BED lines. With hits of 2, 0 and 1, the first row gets BED lines one and two, the
// second none, and the third line three. A read without alignment data gives an empty result.
std::vector<ReadAlignmentHelper::AlignmentSamLine>
ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(const ReadHolder& read) {
    std::vector<AlignmentSamLine> lines;
    if (!read_holder_contains_alignment_data(read)) {
        return lines;
    }
    const auto table = create_alignment_table_from_read_holder(read);
    const auto bed_hits = table.view_field<int>("BedHits");
    LineReader sam_text(string_or_empty(read.metadata, "alignment_sam_record"));
    LineReader bed_text(string_or_empty(read.metadata, "alignment_bed_lines"));
    lines.resize(table.num_rows);
    for (size_t row = 0; row < table.num_rows; ++row) {
        lines[row].sam_line = sam_text.next();
        // The count comes from the server: once the BED text has run out, one empty line stands
        // for all that are missing, so a bogus count cannot exhaust memory.
        for (int hit = 0; hit < bed_hits[row]; ++hit) {
            // Sampled before next(), because handing out the last real line already sets the
            // exhausted state. With 5 hits and 2 lines left, the row gets both lines and one empty
            // one, then the loop stops.
            const bool ran_out = bed_text.exhausted();
            lines[row].bed_lines.push_back(bed_text.next());
            if (ran_out) {
                break;
            }
        }
    }
    return lines;
}

// Gives the alignment's lines when the read has a usable alignment and a single unmapped line
// otherwise, so the result holds at least one line. The tags are added afterwards, in the same way
// for both cases.
std::vector<ReadAlignmentHelper::AlignmentSamLine>
ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(const ReadHolder& read,
                                                                uint8_t threshold,
                                                                bool with_moves) {
    std::vector<AlignmentSamLine> lines;
    if (read_holder_contains_alignment_data(read)) {
        lines = extract_alignment_sam_and_bed_lines_from_read_holder(read);
        if (!lines.empty()) {
            const std::string& first = lines.front().sam_line;
            // This has to come before reference_name, which relies on the first three tabs being
            // there. It also catches an empty first line, which is what a table with rows but no
            // SAM text produces. Later lines are not checked.
            if (static_cast<size_t>(std::count(first.begin(), first.end(), '\t')) < MANDATORY_SAM_TABS) {
                throw std::runtime_error("Malformed alignment SAM line: \n" + first);
            }
            if (reference_name(first) == "*") {
                lines.clear();  // the server found no alignment
            }
        }
    }
    // Reached with no lines in three cases: the read has no alignment data, its table has no rows,
    // or the first line's reference was "*". The unmapped line needs the read's sequence and
    // quality string and throws without them.
    if (lines.empty()) {
        lines.push_back(make_unmapped_line(read));
    }

    // Only the first line carries the tags: modified bases, moves, then the read's own tags.
    std::string& first = lines.front().sam_line;
    if (const auto probabilities = read.datasets.find(dataset::base_mod_probs);
        probabilities != read.datasets.end()) {
        append_modified_base_tags(first, read, probabilities->second, threshold);
    }
    if (const auto moves = read.datasets.find(dataset::movement);
        with_moves && moves != read.datasets.end()) {
        append_move_table_tag(first, read, moves->second);
    }
    // The tab can be added without a check because the read's own tags always include at least the
    // duplex field, so the line never ends in a bare tab.
    first += '\t';
    first += get_read_field_tags(read);
    return lines;
}

}  // namespace interfaces
