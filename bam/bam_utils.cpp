#include "bam/bam_utils.h"

#include "bam/aux_value_size.h"
#include "bam/bam_codes.h"
#include "bam/byte_cursor.h"
#include "bam/tag_text_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace brim::bam::util {
namespace {

using CodeMap = std::array<int8_t, 256>;

constexpr uint32_t MAX_CIGAR_LENGTH = (1u << 28) - 1;  // the length field is 28 bits
constexpr size_t MAX_CIGAR_OPS = 65535;

// Every character to -1, then each character of `codes` to its index there.
CodeMap fillmap(std::string_view codes) {
    CodeMap map;
    map.fill(-1);
    for (size_t i = 0; i < codes.size(); ++i) {
        map[static_cast<uint8_t>(codes[i])] = static_cast<int8_t>(i);
    }
    return map;
}

bool consumes_reference(uint32_t code) {
    return code == 0 || code == 2 || code == 3 || code == 7 || code == 8;
}

template <typename T>
void append_number(std::string& out, T value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// printf "%f" of the value widened to double, without trailing zeros ("2.0" gives "2.").
std::string float_to_stripped_string(float value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                std::chars_format::fixed, 6);
    std::string text(buffer, result.ptr);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    return text;
}

// Integer text with the rules of std::stoi; the common plain form skips the copy.
int to_int(std::string_view text) {
    int value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size()) {
        return value;
    }
    return std::stoi(std::string(text));
}

// Float text with the rules of std::stof; only plain normal values skip the copy, so that
// underflow and the other special cases are judged by std::stof itself.
float to_float(std::string_view text) {
    float value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size() &&
        std::isnormal(value)) {
        return value;
    }
    return std::stof(std::string(text));
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The mandatory columns, split at blanks. A number that cannot be read stops the reading:
// every later column comes back empty.
class ColumnReader {
public:
    explicit ColumnReader(std::string_view line) : m_line(line) {}

    std::string_view text() {
        if (m_stopped) {
            return {};
        }
        while (m_pos < m_line.size() && is_blank(m_line[m_pos])) {
            ++m_pos;
        }
        const size_t start = m_pos;
        m_pos = token_end(start);
        return m_line.substr(start, m_pos - start);
    }

    // The next column as a decimal number of type T; 0 when it cannot be read.
    template <typename T>
    T number() {
        const std::string_view token = text();
        T value = 0;
        auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        if (token.empty() || result.ec != std::errc() ||
            result.ptr != token.data() + token.size()) {
            m_stopped = true;
            return 0;
        }
        return value;
    }

    size_t position() const { return m_pos; }

private:
    // Columns are normally ended by a tab: find it with memchr, then check the column for
    // other blanks in one branch-free pass, and walk byte by byte only when there is one.
    size_t token_end(size_t start) const {
        const size_t tab = m_line.find('\t', start);
        const size_t end = tab == std::string_view::npos ? m_line.size() : tab;
        const auto* bytes = reinterpret_cast<const uint8_t*>(m_line.data());
        uint8_t blank = 0;
        for (size_t i = start; i < end; ++i) {
            const uint8_t c = bytes[i];
            blank |= static_cast<uint8_t>((c == ' ') | (static_cast<uint8_t>(c - '\t') <= 4));
        }
        if (blank == 0) {
            return end;
        }
        size_t i = start;
        while (i < end && !is_blank(m_line[i])) {
            ++i;
        }
        return i;
    }

    std::string_view m_line;
    size_t m_pos = 0;
    bool m_stopped = false;
};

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

bool pack_cigar_string(std::string_view text, BamRecord& record, uint64_t& ref_span,
                       size_t read_length, std::string& error) {
    static const CodeMap CIGAR_OP_CODES_MAP = fillmap(CIGAR_OP_LETTERS);
    if (text == "*") {
        ref_span = 1;
        return true;
    }
    ref_span = 0;
    const size_t letters = static_cast<size_t>(std::count_if(
            text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }));
    std::vector<uint32_t>& cigar = record.cigar;
    cigar.reserve(cigar.size() + letters);
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        uint32_t length = 0;
        bool too_long = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            length = length * 10 + static_cast<uint32_t>(text[i] - '0');
            if (length > MAX_CIGAR_LENGTH) {
                too_long = true;
                length = MAX_CIGAR_LENGTH;
            }
            ++i;
        }
        if (i == start || too_long) {
            error = "Invalid cigar length detected: '" + std::string(text.substr(start, i - start)) +
                    "'";
            return false;
        }
        const char letter = i < text.size() ? text[i] : '\0';
        const int8_t code = CIGAR_OP_CODES_MAP[static_cast<uint8_t>(letter)];
        if (code < 0) {
            error = std::string("Invalid cigar op detected: '") + letter + "'";
            return false;
        }
        const auto op_code = static_cast<uint32_t>(code);
        cigar.push_back(length << 4 | op_code);
        if (consumes_reference(op_code)) {
            ref_span += length;
        }
        ++i;
    }

    if (cigar.size() > MAX_CIGAR_OPS) {
        // Too many operations for the record: keep them in a CG array and leave kSmN behind.
        AuxNumericalArray array{'I', static_cast<uint32_t>(cigar.size()),
                                std::vector<char>(cigar.size() * 4)};
        io::ByteWriter w(array.data.data(), array.data.size());
        for (const uint32_t op : cigar) {
            w.put(op);
        }
        if (read_length > MAX_CIGAR_LENGTH || ref_span > MAX_CIGAR_LENGTH) {
            error = "Invalid cigar length detected: read or reference span too long for a CG "
                    "placeholder";
            return false;
        }
        record.aux.push_back({"CG", 'B', std::move(array)});
        cigar.assign({static_cast<uint32_t>(read_length) << 4 | 4,
                      static_cast<uint32_t>(ref_span) << 4 | 3});
    }
    return true;
}

// Packed operations to CIGAR text, appended to `out`. `placeholder` tells whether they are the
// kSmN stand-in of a CG array. False, with nothing written, for an operation code above 8.
bool unpack_cigar_string(const uint32_t* ops, size_t count, std::string& out,
                         size_t read_length, bool& placeholder) {
    placeholder = false;
    if (count == 0) {
        out += '*';
        return true;
    }
    for (size_t i = 0; i < count; ++i) {
        if ((ops[i] & 15) >= CIGAR_OP_LETTERS.size()) {
            return false;
        }
    }
    placeholder = (ops[0] >> 4) >= read_length && (ops[0] & 15) == 4;
    out.reserve(out.size() + 3 * count);
    for (size_t i = 0; i < count; ++i) {
        append_number(out, ops[i] >> 4);
        out += CIGAR_OP_LETTERS[ops[i] & 15];
    }
    return true;
}

bool pack_seq_string(std::string_view seq_text, BamRecord& record, std::string& error) {
    static const CodeMap SEQ_CODES_MAP = [] {
        CodeMap map = fillmap(SEQ_LETTERS);
        map['U'] = map['T'];
        return map;
    }();
    const size_t k = seq_text.size();
    record.l_seq = static_cast<int32_t>(k);
    record.seq.resize((k + 1) / 2);
    uint8_t* out = record.seq.data();
    size_t j = 0;
    for (; j + 1 < k; j += 2) {
        const int8_t hi = SEQ_CODES_MAP[static_cast<uint8_t>(seq_text[j])];
        const int8_t lo = SEQ_CODES_MAP[static_cast<uint8_t>(seq_text[j + 1])];
        if ((hi | lo) < 0) {
            error = "Invalid sequence code detected";
            return false;
        }
        *out++ = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (j < k) {
        const int8_t hi = SEQ_CODES_MAP[static_cast<uint8_t>(seq_text[j])];
        if (hi < 0) {
            error = "Invalid sequence code detected";
            return false;
        }
        *out = static_cast<uint8_t>(hi << 4);
    }
    return true;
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

template <typename T>
void put_element(io::ByteWriter& w, std::string_view text) {
    if constexpr (std::is_floating_point_v<T>) {
        w.put(to_float(text));
    } else {
        w.put(static_cast<T>(to_int(text)));
    }
}

// The value of a B field: subtype, then one element per comma.
bool parse_array(std::string_view value, std::string_view field, AuxNumericalArray& array,
                 std::string& error) {
    array.subtype = value.empty() ? '\0' : value[0];
    const auto count = static_cast<size_t>(std::count(value.begin(), value.end(), ','));
    array.count = static_cast<uint32_t>(count);
    if (count == 0) {
        return true;
    }
    const size_t element_size = detail::array_element_size(array.subtype);
    if (element_size == 0) {
        error = std::string("Invalid auxiliary array subtype '") + array.subtype +
                "' found in aux data: " + std::string(field);
        return false;
    }
    array.data.resize(count * element_size);
    io::ByteWriter w(array.data.data(), array.data.size());
    std::string_view rest = value.substr(2);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view element = rest.substr(0, comma);
        switch (array.subtype) {
        case 'c': put_element<int8_t>(w, element); break;
        case 'C': put_element<uint8_t>(w, element); break;
        case 's': put_element<int16_t>(w, element); break;
        case 'S': put_element<uint16_t>(w, element); break;
        case 'i': put_element<int32_t>(w, element); break;
        case 'I': put_element<uint32_t>(w, element); break;
        default: put_element<float>(w, element); break;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return true;
}

// The field is appended only once its value has been read.
bool parse_aux_field(std::string_view field, BamRecord& record, std::string& error) {
    if (field.size() < 5 || field[2] != ':' || field[4] != ':') {
        error = "Invalid aux data detected: " + std::string(field);
        return false;
    }
    const char type = field[3];
    const std::string_view value = field.substr(5);
    auto append = [&]() -> std::any& {
        AuxData& added = record.aux.emplace_back();
        added.tag.assign(field.substr(0, 2));
        added.type = type;
        return added.value;
    };
    switch (type) {
    case 'A':
        append().emplace<char>(value.empty() ? '\0' : value[0]);
        return true;
    case 'i': {
        const auto number = static_cast<int32_t>(to_int(value));
        append().emplace<int32_t>(number);
        return true;
    }
    case 'f': {
        const float number = to_float(value);
        append().emplace<float>(number);
        return true;
    }
    case 'Z':
    case 'H':
        append().emplace<std::string>(value);
        return true;
    case 'B': {
        AuxNumericalArray array;
        if (!parse_array(value, field, array, error)) {
            return false;
        }
        append().emplace<AuxNumericalArray>(std::move(array));
        return true;
    }
    default:
        error = std::string("Invalid auxiliary data type) '") + type +
                "' found in alignment record";
        return false;
    }
}

void append_float(std::string& out, float value) { out += float_to_stripped_string(value); }

// Text of every element of a B array. False for a subtype without an element size.
bool append_array(std::string& out, const AuxNumericalArray& array, std::string& error) {
    out += "B:";
    out += array.subtype;
    if (array.count == 0) {
        return true;
    }
    if (detail::array_element_size(array.subtype) == 0) {
        error = std::string("Invalid auxiliary array subtype encountered: ") + array.subtype;
        return false;
    }
    io::ByteReader r(array.data.data(), array.data.size());
    for (uint32_t i = 0; i < array.count; ++i) {
        out += ',';
        switch (array.subtype) {
        case 'c': append_number(out, static_cast<int>(r.get<int8_t>())); break;
        case 'C': append_number(out, static_cast<unsigned>(r.get<uint8_t>())); break;
        case 's': append_number(out, r.get<int16_t>()); break;
        case 'S': append_number(out, r.get<uint16_t>()); break;
        case 'i': append_number(out, r.get<int32_t>()); break;
        case 'I': append_number(out, r.get<uint32_t>()); break;
        default: append_float(out, r.get<float>()); break;
        }
    }
    return true;
}

bool append_aux(std::string& out, const AuxData& field, std::string& error) {
    out += field.tag;
    out += ':';
    switch (field.type) {
    case 'A':
        out += "A:";
        out += std::any_cast<char>(field.value);
        break;
    case 'c':
        out += "i:";
        append_number(out, static_cast<int>(std::any_cast<int8_t>(field.value)));
        break;
    case 'C':
        out += "i:";
        append_number(out, static_cast<int>(std::any_cast<uint8_t>(field.value)));
        break;
    case 's':
        out += "i:";
        append_number(out, std::any_cast<int16_t>(field.value));
        break;
    case 'S':
        out += "i:";
        append_number(out, std::any_cast<uint16_t>(field.value));
        break;
    case 'i':
        out += "i:";
        append_number(out, std::any_cast<int32_t>(field.value));
        break;
    case 'I':
        out += "i:";
        append_number(out, std::any_cast<uint32_t>(field.value));
        break;
    case 'f':
        out += "f:";
        append_float(out, std::any_cast<float>(field.value));
        break;
    case 'Z':
    case 'H':
        out += field.type;
        out += ':';
        out += std::any_cast<const std::string&>(field.value);
        break;
    case 'B':
        if (!append_array(out, std::any_cast<const AuxNumericalArray&>(field.value), error)) {
            return false;
        }
        break;
    default:
        error = std::string("Invalid auxiliary data type encountered: ") + field.type;
        return false;
    }
    out += '\t';
    return true;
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
    ColumnReader columns(line);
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

    if (!pack_cigar_string(cigar, record, record.ref_span, k, error)) {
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
        if (!pack_seq_string(seq, record, error)) {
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
        if (!parse_aux_field(field, record, error)) {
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
    ColumnReader columns(line);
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
    if (!unpack_cigar_string(record.cigar.data(), record.cigar.size(), cigar_text, l_seq,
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
            if (!unpack_cigar_string(ops.data(), ops.size(), real_cigar, l_seq, unused)) {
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
        if (!append_aux(line, field, error)) {
            return false;
        }
    }
    line.pop_back();
    return true;
}

}  // namespace brim::bam::util
