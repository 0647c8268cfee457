/*
 * Converts alignments between SAM text and BamRecord in both directions, and builds SAM lines for
 * unmapped reads and "mv" tag texts from move tables. Parsing walks the columns strictly left to
 * right through one reader, then derives bin, reference indexes and packed bases, and hands the
 * rest of the line to the optional-field parser. Rendering goes the other way and stores its text
 * in the record's own sam_line. The size functions tell the builders how much to reserve. The
 * functions keep no state between calls.
 */
#include "bam/bam_utils.h"

#include "bam/aux_fields.h"
#include "bam/cigar_sequence_packing.h"
#include "bam/reference_name_index.h"
#include "bam/bam_codes.h"
#include "bam/byte_cursor.h"
#include "bam/sam_column_reader.h"
#include "bam/sam_numbers.h"
#include "bam/seq_qual_text.h"
#include "bam/tag_text_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

// The public SAM line operations. Columns, numbers, CIGAR and sequence packing and the optional
// fields each have a file of their own; this one puts a line together and takes one apart.

namespace brim::bam::util {
namespace {

using detail::append_number;

// FLAG to TLEN of an unmapped read, between its name and its sequence.
constexpr std::string_view UNMAPPED_COLUMNS = "\t4\t*\t0\t0\t*\t*\t0\t0\t";

int32_t get_ref_index(const std::vector<RefSeq>& refs, std::string_view name) {
    return detail::reference_index(refs, name);
}

// reg2bin of the SAM/BAM format over [pos, pos + ref_span), in wrapping 32-bit arithmetic.
uint16_t compute_bin(int32_t pos, uint64_t ref_span) {
    // `b` is the first base and `e` the last one, inclusive. An unplaced read with position -1 and
    // span 0 has e = -2; both shift to -1, which gives bin 4680.
    const int32_t b = pos;
    const auto e = static_cast<int32_t>(static_cast<uint32_t>(pos) +
                                        static_cast<uint32_t>(ref_span) - 1u);
    int32_t bin = 0;
    // Tested from the smallest bins (16 kb) to the largest, because a range that fits a small bin
    // fits the larger ones as well. Position 100000 with span 100 stays in window 6 and gets 4687;
    // position 16383 with span 2 crosses a 16 kb border and gets 585. A range that fits none keeps
    // bin 0, the whole reference.
    if (b >> 14 == e >> 14) {
        bin = 4681 + (b >> 14);
    } else if (b >> 17 == e >> 17) {
        bin = 585 + (b >> 17);
    } else if (b >> 20 == e >> 20) {
        bin = 73 + (b >> 20);
    } else if (b >> 23 == e >> 23) {
        bin = 9 + (b >> 23);
    } else if (b >> 26 == e >> 26) {
        bin = 1 + (b >> 26);
    }
    return static_cast<uint16_t>(bin);
}

// The type test also makes the later any_cast to AuxNumericalArray valid, since type B holds that
// value.
bool is_cg_array(const AuxData& field) { return field.type == 'B' && field.tag == "CG"; }

// Reference name of an index, "*" for -1; false for any other index outside `refs`.
bool ref_name(const std::vector<RefSeq>& refs, int32_t index, std::string_view& name) {
    if (index == -1) {
        name = "*";
        return true;
    }
    if (index < 0 || static_cast<size_t>(index) >= refs.size()) {
        return false;
    }
    // The view points into `refs` and lasts as long as that list is left unchanged.
    name = refs[static_cast<size_t>(index)].name;
    return true;
}

}  // namespace

// Checks the input as well as measuring it, so the builder below relies on it for both. `size` is
// left alone on failure.
bool unmapped_sam_line_size(std::size_t& size,
                            const std::string& read_name,
                            const std::string& sequence,
                            const std::string& qstring,
                            std::string& error) {
    if (qstring.size() != sequence.size()) {
        error = "sequence and qscore do not match size!";
        return false;
    }
    if (read_name.empty()) {
        error = "Empty read_name string provided!";
        return false;
    }
    // An empty sequence or quality still takes one character, its "*". Name "r1" with four bases
    // gives 2 + 17 + 4 + 1 + 4 = 28.
    size = read_name.size() + UNMAPPED_COLUMNS.size() + std::max<std::size_t>(sequence.size(), 1) + 1 +
           std::max<std::size_t>(qstring.size(), 1);
    return true;
}

bool make_unmapped_sam_line(std::string& out,
                            const std::string& read_name,
                            const std::string& sequence,
                            const std::string& qstring,
                            std::string& error) {
    std::size_t size = 0;
    if (!unmapped_sam_line_size(size, read_name, sequence, qstring, error)) {
        return false;
    }
    // Every check is done: build in place, reusing the caller's capacity.
    std::string& line = out;
    // The inputs are read after this, so `out` must not be one of them.
    line.clear();
    line.reserve(size);
    line += read_name;
    line += UNMAPPED_COLUMNS;
    line += sequence.empty() ? std::string_view("*") : std::string_view(sequence);
    line += '\t';
    line += qstring.empty() ? std::string_view("*") : std::string_view(qstring);
    return true;
}

namespace {

bool has_moves(const brim::data_wrappers::v2::VecView<uint8_t>& moves, std::string& error) {
    if (moves.size == 0) {
        error = "Zero length move table provided to generate_move_table_string";
        return false;
    }
    return true;
}

// Characters of one entry's ",<value>" items: values of 127 or more are split into 127s.
constexpr std::array<uint8_t, 256> MOVE_TEXT_LENGTHS = [] {
    // A split value ends with its remainder, even when that is 0: 200 becomes ",127,73" with 7
    // characters, 127 becomes ",127,0" with 6, and 254 becomes ",127,127,0" with 10.
    std::array<uint8_t, 256> lengths{};
    for (unsigned value = 0; value < 256; ++value) {
        unsigned rest = value;
        unsigned length = 0;
        for (; rest >= 127; rest -= 127) {
            length += 4;
        }
        length += rest >= 100 ? 4 : rest >= 10 ? 3 : 2;
        lengths[value] = static_cast<uint8_t>(length);
    }
    return lengths;
}();

constexpr std::string_view MOVE_TABLE_PREFIX = "mv:B:c,";

// Adds the characters of the entries as if none were split, and counts the entries of 127 or
// more, which are. No table look-up per entry and 16-bit sums per block, so that the loop
// vectorises.
inline void count_move_text(const uint8_t* data, std::size_t step, std::size_t count, std::size_t& size,
                            std::size_t& split) {
    // The largest block sum is 8192 * 4 = 32768, below the 65535 limit. A larger block needs this
    // checked again, as an overflow would wrap silently and give too small a size.
    constexpr std::size_t BLOCK = 8192;  // at most 4 characters per entry fit 16 bits
    for (std::size_t start = 0; start < count; start += BLOCK) {
        const std::size_t end = std::min(count, start + BLOCK);
        uint16_t block_size = 0;
        uint16_t block_split = 0;
        for (std::size_t i = start; i < end; ++i) {
            const uint8_t value = data[i * step];
            // Two characters for the comma and the first digit, one more from 10 and another from
            // 100. A value of 200 counts as 4 here; its split form is left to the caller.
            block_size = static_cast<uint16_t>(block_size + 2u + (value >= 10u) + (value >= 100u));
            block_split = static_cast<uint16_t>(block_split + (value >= 127u));
        }
        size += block_size;
        split += block_split;
    }
}

}  // namespace

// Measures in two passes: a fast one that ignores splitting, and a corrective one that runs when
// some entry needs it. `moves.stride` is the step between entries in memory, while `stride` is the
// number printed ahead of them. An empty table gives 0, matching the builders, which refuse it.
std::size_t move_table_string_size(const brim::data_wrappers::v2::VecView<uint8_t>& moves, int8_t stride) {
    if (moves.size == 0) {
        return 0;
    }
    // An int8_t needs at most four characters ("-128"), so the conversion cannot run out of room
    // and its error code is not looked at.
    char digits[8];
    std::size_t size = MOVE_TABLE_PREFIX.size() +
                       static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, int{stride}).ptr - digits);
    std::size_t split = 0;
    if (moves.stride == 1) {
        count_move_text(moves.data, 1, moves.size, size, split);  // the common case, vectorised
    } else {
        count_move_text(moves.data, moves.stride, moves.size, size, split);
    }
    if (split != 0) {
        for (std::size_t i = 0; i < moves.size; ++i) {
            const uint8_t value = moves.data[i * moves.stride];
            if (value >= 127u) {
                // The first pass already counted 4 characters for this entry, so 200 adds 7 - 4 =
                // 3.
                size += MOVE_TEXT_LENGTHS[value] - 4u;
            }
        }
    }
    return size;
}

// Adds the tag text after what `out` already holds, so a caller can build it straight into a
// longer line. An empty table is refused before `out` is touched.
bool append_move_table_string(std::string& out,
                              const brim::data_wrappers::v2::VecView<uint8_t>& moves,
                              int8_t stride,
                              std::string& error) {
    if (!has_moves(moves, error)) {
        return false;
    }
    // Counts the existing text too, because reserve takes a total capacity and not an increment.
    out.reserve(out.size() + move_table_string_size(moves, stride));
    TagTextWriter text(out);
    text.put(MOVE_TABLE_PREFIX);
    text.put_number(static_cast<int>(stride));
    if (moves.stride == 1) {
        text.put_split_bytes(moves.data, moves.size);
    } else {
        text.put_split_byte_elements(moves.size, [data = moves.data, step = moves.stride](size_t i) {
            return data[i * step];
        });
    }
    text.flush();
    return true;
}

bool generate_move_table_string(std::string& out,
                                const brim::data_wrappers::v2::VecView<uint8_t>& moves,
                                int8_t stride,
                                std::string& error) {
    // Checked here as well as in the append, so that a refused table does not cost the caller the
    // old contents of `out`.
    if (!has_moves(moves, error)) {
        return false;
    }
    out.clear();
    return append_move_table_string(out, moves, stride, error);
}

// Fills the record while it reads, so a failure leaves it partly overwritten; sam_line is set
// last, on success. Position and reference span have to be known before the bin is computed, and
// the length of SEQ before QUAL is read.
bool parse_sam_line_to_bam_record(const std::string& line,
                                  BamRecord& record,
                                  const std::vector<RefSeq>& refs,
                                  std::string& error) {
    // The start of the line is read column by column, each step waiting on the one before; its
    // cache lines are asked for at once, so that their loads overlap. Past those, the processor's
    // own prefetching keeps up with the long columns.
    constexpr size_t PREFETCHED = 1024;
    for (size_t ahead = 64; ahead < std::min(line.size(), PREFETCHED); ahead += 64) {
        __builtin_prefetch(line.data() + ahead);
    }
    // Each call takes the next column, so the calls below must stay in SAM column order, and a
    // column cannot be skipped without reading it.
    detail::SamColumnReader columns(line);
    const std::string_view qname = columns.text();
    record.read_name.assign(qname);
    record.flag = columns.number<uint16_t>();
    const std::string_view rname = columns.text();
    const auto sam_pos = columns.number<int32_t>();
    const auto sam_mapq = columns.number<int32_t>();
    const std::string_view cigar = columns.text();
    const std::string_view rnext = columns.text();
    const auto pnext = columns.number<int32_t>();
    record.tlen = columns.number<int32_t>();
    // A short SEQ is packed in the pass that finds its end, into a buffer on the stack that the
    // record then takes at its exact size.
    constexpr size_t SHORT_SEQ = 1024;
    alignas(32) uint8_t packed[SHORT_SEQ / 2 + 16];
    // Stays NOT_PACKED when the callback does not pack the column. The comparison with the length
    // of SEQ further down then sends the bases through pack_seq_string.
    size_t packed_bases = detail::NOT_PACKED;
    const std::string_view seq = columns.text_scanned([&packed, &packed_bases](const char* text, size_t available) {
        packed_bases = detail::pack_bases_to_end(text, available, packed, SHORT_SEQ);
        return packed_bases == detail::NOT_PACKED ? detail::SamColumnReader::NOT_SCANNED : packed_bases;
    });
    // QUAL as long as SEQ, the usual case, is converted in the pass that makes sure it is one
    // column.
    bool qual_converted = false;
    // `k` is copied from the length of SEQ, which is final here. The flag records whether the
    // values are usable; if it stays false, QUAL is converted again from its text later.
    const auto convert_qual = [&record, &qual_converted, k = seq.size()](const char* text) {
        record.qual.resize(k);
        qual_converted = detail::quality_values(text, k, record.qual.data());
        return qual_converted;
    };
    // Without bases there is no length to expect, so QUAL is read like an ordinary column.
    const std::string_view qual =
            seq.empty() || seq == "*" ? columns.text() : columns.text_of_length(seq.size(), convert_qual);

    if (qname.empty() || rname.empty() || cigar.empty() || rnext.empty() || seq.empty() ||
        qual.empty()) {
        error = "Malformed SAM line detected";
        return false;
    }
    // QUAL may differ in length from SEQ when it is "*": ACGT with III is refused, ACGT with "*"
    // is accepted.
    if (seq.size() != qual.size() && qual != "*") {
        error = "Malformed SAM line detected";
        return false;
    }
    const size_t k = seq.size();
    record.mapq = static_cast<uint8_t>(sam_mapq);
    // SAM positions count from 1 and BAM positions from 0, so 100 becomes 99 and 0, meaning no
    // position, becomes -1. The subtraction is unsigned because the smallest int32_t would
    // otherwise overflow, which is undefined for signed numbers.
    record.pos = static_cast<int32_t>(static_cast<uint32_t>(sam_pos) - 1u);
    record.next_pos = static_cast<int32_t>(static_cast<uint32_t>(pnext) - 1u);

    if (!detail::pack_cigar_string(cigar, record, record.ref_span, k, error)) {
        return false;
    }
    // Needs the position set above and the span that pack_cigar_string has just stored.
    record.bin = compute_bin(record.pos, record.ref_span);
    record.refID = get_ref_index(refs, rname);
    // "=" names RNAME; the same name needs no second search.
    record.next_refID = rnext == "=" || rnext == rname ? record.refID : get_ref_index(refs, rnext);

    if (seq == "*") {
        record.l_seq = 0;
    } else {
        // Two bases share a byte, so an odd count is rounded up: five bases take three bytes.
        if (packed_bases == k) {
            record.l_seq = static_cast<int32_t>(k);
            record.seq.assign(packed, packed + (k + 1) / 2);
        } else if (!detail::pack_seq_string(seq, record, error)) {
            return false;
        }
        // Changes nothing when QUAL was already converted, as the vector then has this size and
        // keeps its values.
        record.qual.resize(k);
        // Must be tested before qual_converted. For a single base with QUAL "*", the column has
        // the expected length and may have been converted as a quality of 9; the fill replaces
        // that with the mark for absent qualities.
        if (qual == "*") {
            std::fill(record.qual.begin(), record.qual.end(), uint8_t{0xFF});
        } else if (!qual_converted) {
            (void)detail::quality_values(qual.data(), k, record.qual.data());
        }
    }

    // Steps over the tab between QUAL and the first optional field. For a line that ends at QUAL,
    // `at` stays at the end.
    size_t at = columns.position();
    if (at < line.size() && line[at] == '\t') {
        ++at;
    }
    if (!detail::parse_aux_fields(line, at, record.aux, error)) {
        return false;
    }
    record.sam_line = line;
    return true;
}

// Gets the key without building a record, for sorting lines cheaply. Columns after POS are not
// looked at, so a line can get a key here and still be refused by the full parser.
bool parse_sam_line_get_sorting_key(const std::string& line,
                                    uint64_t& key,
                                    const std::vector<RefSeq>& refs,
                                    std::string& error) {
    detail::SamColumnReader columns(line);
    const std::string_view qname = columns.text();
    (void)columns.number<uint16_t>();
    const std::string_view rname = columns.text();
    const auto sam_pos = columns.number<int32_t>();
    if (qname.empty() || rname.empty()) {
        error = "Malformed SAM line detected";
        return false;
    }
    // Uses the same look-up and the same shift to 0-based positions as the full parser, so both
    // ways give a line the same key. Change them together.
    key = calculate_sorting_key(get_ref_index(refs, rname),
                                static_cast<int32_t>(static_cast<uint32_t>(sam_pos) - 1u));
    return true;
}

// Rebuilds sam_line from the binary fields. The old text survives a failure in the lengths, CIGAR
// or references, but an optional field that fails leaves a partial line.
bool update_sam_line(const std::vector<RefSeq>& refs, BamRecord& record, std::string& error) {
    // The loops below index both vectors by l_seq without further checks. An l_seq of 5 needs at
    // least 3 bytes of bases and 5 qualities.
    if (record.l_seq < 0 || record.seq.size() < (static_cast<size_t>(record.l_seq) + 1) / 2 ||
        record.qual.size() < static_cast<size_t>(record.l_seq)) {
        error = "Invalid sequence length in alignment record";
        return false;
    }
    const auto l_seq = static_cast<size_t>(record.l_seq);

    std::string cigar_text;
    bool placeholder = false;
    if (!detail::unpack_cigar_string(record.cigar.data(), record.cigar.size(), cigar_text, l_seq,
                             placeholder)) {
        error = "Invalid CIGAR operation code found in alignment record";
        return false;
    }
    if (placeholder) {
        auto cg = std::find_if(record.aux.begin(), record.aux.end(), is_cg_array);
        if (cg != record.aux.end()) {
            const auto& array = std::any_cast<const AuxNumericalArray&>(cg->value);
            // Dividing the byte count avoids multiplying `count` by 4, which could wrap in 32
            // bits. It also bounds the allocation below by the data present: 12 bytes allow at
            // most 3 operations.
            if ((array.subtype != 'I' && array.subtype != 'i') ||
                array.data.size() / 4 < array.count) {
                error = "Invalid CG tag found in alignment record";
                return false;
            }
            std::vector<uint32_t> ops(array.count);
            io::ByteReader r(array.data.data(), array.data.size());
            for (auto& op : ops) {
                op = r.get<uint32_t>();
            }
            std::string real_cigar;
            bool unused = false;
            if (!detail::unpack_cigar_string(ops.data(), ops.size(), real_cigar, l_seq, unused)) {
                error = "Invalid CIGAR operation code found in alignment record";
                return false;
            }
            cigar_text = std::move(real_cigar);
        }
    }

    std::string_view rnext;
    std::string_view rname;
    if (!ref_name(refs, record.next_refID, rnext) || !ref_name(refs, record.refID, rname)) {
        return false;
    }
    // Two unplaced ends both read "*" and must stay so, since "=" stands for a real shared
    // reference.
    if (rnext != "*" && rnext == rname) {
        rnext = "=";
    }

    std::string& line = record.sam_line;
    line.clear();
    // An estimate: the two l_seq parts are bases and qualities, and 64 covers numbers and tabs.
    // Optional fields may still make the string grow.
    line.reserve(record.read_name.size() + rname.size() + rnext.size() + cigar_text.size() +
                 2 * l_seq + 64);
    line += record.read_name;
    line += '\t';
    append_number(line, record.flag);
    line += '\t';
    line += rname;
    line += '\t';
    // Back to 1-based, so -1 is written as 0.
    append_number(line, static_cast<int32_t>(static_cast<uint32_t>(record.pos) + 1u));
    line += '\t';
    append_number(line, static_cast<unsigned>(record.mapq));
    line += '\t';
    line += cigar_text;
    line += '\t';
    line += rnext;
    line += '\t';
    append_number(line, static_cast<int32_t>(static_cast<uint32_t>(record.next_pos) + 1u));
    line += "\t0\t";
    if (l_seq == 0) {
        line += '*';
    } else {
        for (size_t i = 0; i < l_seq; ++i) {
            // The earlier base is in the high half: byte 0x12 gives "A" and then "C".
            const uint8_t byte = record.seq[i / 2];
            line += SEQ_LETTERS[(i % 2 == 0) ? byte >> 4 : byte & 15];
        }
    }
    line += '\t';
    // The length test comes first because qual[0] does not exist for an empty sequence. A first
    // value of 0xFF marks the qualities as absent.
    if (l_seq == 0 || record.qual[0] == 0xFF) {
        line += '*';
    } else {
        for (size_t i = 0; i < l_seq; ++i) {
            // SAM shifts qualities into printable characters: 40 becomes "I", code 73.
            line += static_cast<char>(record.qual[i] + 33);
        }
    }
    // The line ends in a tab while fields are added. Without fields, this is the tab that pop_back
    // removes at the end.
    line += '\t';
    for (const AuxData& field : record.aux) {
        // The CG operations already stand in the CIGAR column, so printing the field too would
        // give them twice.
        if (placeholder && is_cg_array(field)) {
            continue;
        }
        if (!detail::append_aux_field(line, field, error)) {
            return false;
        }
    }
    line.pop_back();
    return true;
}

}  // namespace brim::bam::util
