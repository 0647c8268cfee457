#include "bam/bam_utils.h"

#include "bam/aux_fields.h"
#include "bam/cigar_sequence_packing.h"
#include "bam/bam_codes.h"
#include "bam/byte_cursor.h"
#include "bam/sam_column_reader.h"
#include "bam/sam_numbers.h"
#include "bam/tag_text_writer.h"

#include <algorithm>
#include <string_view>

// The public SAM line operations. Columns, numbers, CIGAR and sequence packing and the optional
// fields each have a file of their own; this one puts a line together and takes one apart.

namespace brim::bam::util {
namespace {

using detail::append_number;

int32_t get_ref_index(const std::vector<RefSeq>& refs, std::string_view name) {
    if (name == "*") {
        return -1;  // no reference name may start with '*'
    }
    for (size_t i = 0; i < refs.size(); ++i) {
        const std::string& candidate = refs[i].name;
        if (candidate.size() == name.size() && candidate.back() == name.back() &&
            candidate == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// reg2bin of the SAM/BAM format over [pos, pos + ref_span), in wrapping 32-bit arithmetic.
uint16_t compute_bin(int32_t pos, uint64_t ref_span) {
    const int32_t b = pos;
    const auto e = static_cast<int32_t>(static_cast<uint32_t>(pos) +
                                        static_cast<uint32_t>(ref_span) - 1u);
    int32_t bin = 0;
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
    name = refs[static_cast<size_t>(index)].name;
    return true;
}

}  // namespace

bool make_unmapped_sam_line(std::string& out,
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
    // Every check is done: build in place, reusing the caller's capacity.
    std::string& line = out;
    line.clear();
    line.reserve(read_name.size() + sequence.size() + qstring.size() + 24);
    line += read_name;
    line += "\t4\t*\t0\t0\t*\t*\t0\t0\t";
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

}  // namespace

bool append_move_table_string(std::string& out,
                              const brim::data_wrappers::v2::VecView<uint8_t>& moves,
                              int8_t stride,
                              std::string& error) {
    if (!has_moves(moves, error)) {
        return false;
    }
    out.reserve(out.size() + 12 + 2 * moves.size);
    TagTextWriter text(out);
    text.put("mv:B:c,");
    text.put_number(static_cast<int>(stride));
    text.put_split_byte_elements(moves.size, [data = moves.data, step = moves.stride](size_t i) {
        return data[i * step];
    });
    text.flush();
    return true;
}

bool generate_move_table_string(std::string& out,
                                const brim::data_wrappers::v2::VecView<uint8_t>& moves,
                                int8_t stride,
                                std::string& error) {
    if (!has_moves(moves, error)) {
        return false;
    }
    out.clear();
    return append_move_table_string(out, moves, stride, error);
}

bool parse_sam_line_to_bam_record(const std::string& line,
                                  BamRecord& record,
                                  const std::vector<RefSeq>& refs,
                                  std::string& error) {
    detail::SamColumnReader columns(line);
    const std::string_view qname = columns.text();
    record.read_name.assign(qname);
    record.flag = columns.number<uint16_t>();
    const std::string_view rname = columns.text();
    const auto sam_pos = columns.number<int32_t>();
    const auto sam_mapq = columns.number<int32_t>();
    const std::string_view cigar = columns.text();
    std::string_view rnext = columns.text();
    const auto pnext = columns.number<int32_t>();
    record.tlen = columns.number<int32_t>();
    const std::string_view seq = columns.text();
    const std::string_view qual = columns.text();

    if (qname.empty() || rname.empty() || cigar.empty() || rnext.empty() || seq.empty() ||
        qual.empty()) {
        error = "Malformed SAM line detected";
        return false;
    }
    if (seq.size() != qual.size() && qual != "*") {
        error = "Malformed SAM line detected";
        return false;
    }
    const size_t k = seq.size();
    record.mapq = static_cast<uint8_t>(sam_mapq);
    record.pos = static_cast<int32_t>(static_cast<uint32_t>(sam_pos) - 1u);
    record.next_pos = static_cast<int32_t>(static_cast<uint32_t>(pnext) - 1u);

    if (!detail::pack_cigar_string(cigar, record, record.ref_span, k, error)) {
        return false;
    }
    record.bin = compute_bin(record.pos, record.ref_span);
    record.refID = get_ref_index(refs, rname);
    if (rnext == "=") {
        rnext = rname;
    }
    record.next_refID = get_ref_index(refs, rnext);

    if (seq == "*") {
        record.l_seq = 0;
    } else {
        if (!detail::pack_seq_string(seq, record, error)) {
            return false;
        }
        record.qual.resize(k);
        if (qual == "*") {
            std::fill(record.qual.begin(), record.qual.end(), uint8_t{0xFF});
        } else {
            std::transform(qual.begin(), qual.end(), record.qual.begin(),
                           [](char c) { return static_cast<uint8_t>(c - 33); });
        }
    }

    size_t at = columns.position();
    if (at < line.size() && line[at] == '\t') {
        ++at;
    }
    const std::string_view rest(line);
    if (at < line.size()) {
        record.aux.reserve(record.aux.size() + 1 +
                           static_cast<size_t>(std::count(line.begin() + static_cast<std::ptrdiff_t>(at),
                                                          line.end(), '\t')));
    }
    while (at < line.size()) {
        const size_t tab = rest.find('\t', at);
        const std::string_view field =
                rest.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
        if (!detail::parse_aux_field(field, record.aux, error)) {
            return false;
        }
        if (tab == std::string_view::npos) {
            break;
        }
        at = tab + 1;
        if (at == line.size()) {
            // A tab at the very end leaves an empty last field.
            error = "Invalid aux data detected: ";
            return false;
        }
    }
    record.sam_line = line;
    return true;
}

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
    key = calculate_sorting_key(get_ref_index(refs, rname),
                                static_cast<int32_t>(static_cast<uint32_t>(sam_pos) - 1u));
    return true;
}

bool update_sam_line(const std::vector<RefSeq>& refs, BamRecord& record, std::string& error) {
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
    if (rnext != "*" && rnext == rname) {
        rnext = "=";
    }

    std::string& line = record.sam_line;
    line.clear();
    line.reserve(record.read_name.size() + rname.size() + rnext.size() + cigar_text.size() +
                 2 * l_seq + 64);
    line += record.read_name;
    line += '\t';
    append_number(line, record.flag);
    line += '\t';
    line += rname;
    line += '\t';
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
            const uint8_t byte = record.seq[i / 2];
            line += SEQ_LETTERS[(i % 2 == 0) ? byte >> 4 : byte & 15];
        }
    }
    line += '\t';
    if (l_seq == 0 || record.qual[0] == 0xFF) {
        line += '*';
    } else {
        for (size_t i = 0; i < l_seq; ++i) {
            line += static_cast<char>(record.qual[i] + 33);
        }
    }
    line += '\t';
    for (const AuxData& field : record.aux) {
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
