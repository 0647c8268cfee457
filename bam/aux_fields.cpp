/*
 * Converts optional fields between BAM bytes, SAM text and a std::any by looking up the type
 * letter in a constant table of function pointers. The C++ type held by the any must match the
 * letter exactly: int8_t for c, int32_t for i, AuxNumericalArray for B. Array elements stay in
 * memory as BAM bytes, and a second table, keyed by subtype, gives their size and their conversion
 * to and from text. Parsing a whole line reads Z and short i fields directly and hands the rest to
 * parse_aux_field, which also words the errors.
 */
#include "bam/aux_fields.h"

#include "bam/sam_column_reader.h"
#include "bam/sam_numbers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brim::bam::detail {
namespace {

// Numbers: fixed size, little-endian in BAM, decimal (or the short float form) in SAM.

template <typename T>
auto printable(T value) {
    // One-byte integers are widened so that they are formatted as numbers and not as characters:
    // an int8_t of 65 becomes the int 65, not "A".
    if constexpr (sizeof(T) == 1) {
        return static_cast<std::conditional_t<std::is_signed_v<T>, int, unsigned>>(value);
    } else {
        return value;
    }
}

template <typename T>
void append_value_text(std::string& out, T value) {
    if constexpr (std::is_floating_point_v<T>) {
        out += float_to_stripped_string(value);
    } else {
        append_number(out, printable(value));
    }
}

template <typename T>
std::size_t fixed_size(const std::any&) {
    return sizeof(T);
}

// any_cast demands the exact type, so a c field whose value was set as a plain int throws instead
// of being narrowed.
template <typename T>
void write_number(io::ByteWriter& out, const std::any& value) {
    out.put(std::any_cast<T>(value));
}

// Stores the value as T itself, unwidened, because write_number and print_number cast back to
// exactly that type.
template <typename T>
bool read_number(io::ByteReader& in, std::any& value, std::string&) {
    value = in.get<T>();
    return true;
}

// Every integer type prints as SAM type i, the character as A and the float as f.
template <typename T>
bool print_number(std::string& out, const std::any& value, std::string&) {
    // The width is lost in text: a uint8_t of 200 prints as i:200, and parse_int would bring it
    // back as an int32_t, four bytes in BAM instead of one.
    out += std::is_same_v<T, char> ? "A:" : std::is_floating_point_v<T> ? "f:" : "i:";
    if constexpr (std::is_same_v<T, char>) {
        out += std::any_cast<char>(value);
    } else {
        append_value_text(out, std::any_cast<T>(value));
    }
    return true;
}

template <typename T>
void parse_elements(io::ByteWriter& out, std::string_view elements) {
    if constexpr (std::is_floating_point_v<T>) {
        // When no comma is left, substr(0, npos) takes the whole rest, so the last element is
        // converted before the loop returns.
        for (;;) {
            const std::size_t comma = elements.find(',');
            out.put(to_float(elements.substr(0, comma)));
            if (comma == std::string_view::npos) {
                return;
            }
            elements.remove_prefix(comma + 1);
        }
    } else {
        // A plain number followed by its comma is read where it stands; anything else (blanks,
        // trailing text, an empty element) goes through the rules of std::stoi. Arrays such as
        // move tables hold tens of thousands of elements.
        const char* at = elements.data();
        const char* const end = at + elements.size();
        for (;;) {
            int value = 0;
            const auto result = read_decimal(at, end, value);
            const char* next = result.ptr;
            // The fast result counts only if it consumed something and stopped at a comma or at
            // the end. In "7, 8" the second element starts with a blank, so everything up to the
            // next comma is passed to to_int instead.
            if (result.ec != std::errc() || next == at || (next != end && *next != ',')) {
                next = std::find(at, end, ',');
                value = to_int(std::string_view(at, static_cast<std::size_t>(next - at)));
            }
            // The cast keeps the low bits of the int: 300 in a C array is stored as 44.
            out.put(static_cast<T>(value));
            if (next == end) {
                return;
            }
            at = next + 1;
        }
    }
}

template <typename T>
void print_elements(std::string& out, io::ByteReader& in, uint32_t count) {
    // The comma goes before each element, so the list can follow the subtype directly: "B:c" grows
    // to "B:c,1,2".
    for (uint32_t i = 0; i < count; ++i) {
        out += ',';
        append_value_text(out, in.get<T>());
    }
}

// Only the first character is kept, and an empty value becomes NUL, so this never refuses a field.
bool parse_char(std::string_view text, std::string_view, std::any& value, std::string&) {
    value.emplace<char>(text.empty() ? '\0' : text[0]);
    return true;
}

bool parse_int(std::string_view text, std::string_view, std::any& value, std::string&) {
    value.emplace<int32_t>(to_int(text));
    return true;
}

bool parse_float(std::string_view text, std::string_view, std::any& value, std::string&) {
    value.emplace<float>(to_float(text));
    return true;
}

// Texts (Z, H): the characters and a NUL in BAM, unchanged in SAM.

std::size_t text_size(const std::any& value) { return std::any_cast<const std::string&>(value).size() + 1; }

// The extra byte is the terminator that c_str() guarantees after the characters; text_size counts
// it too, and the two must agree.
void write_text(io::ByteWriter& out, const std::any& value) {
    const auto& text = std::any_cast<const std::string&>(value);
    out.put_bytes(text.c_str(), text.size() + 1);
}

bool read_text(io::ByteReader& in, std::any& value, std::string&) {
    const char* text = in.current();
    // The search stops at the end of the buffer, so an unterminated text throws here, before the
    // cursor has moved.
    const void* nul = std::memchr(text, '\0', in.remaining());
    if (nul == nullptr) {
        throw io::BufferOverrun(io::READ_OVERRUN_TEXT);
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    // Steps over the NUL as well, leaving the cursor on the next field; the string made below
    // leaves the NUL out.
    in.take(length + 1);
    value = std::string(text, length);
    return true;
}

// The table's print functions receive the value but not its type letter, so Z and H, alike in
// everything else, each need their own instance.
template <char Letter>
bool print_text(std::string& out, const std::any& value, std::string&) {
    out += Letter;
    out += ':';
    out += std::any_cast<const std::string&>(value);
    return true;
}

bool parse_text(std::string_view text, std::string_view, std::any& value, std::string&) {
    value.emplace<std::string>(text);
    return true;
}

// Arrays (B): subtype, count and the elements in BAM; "B:<subtype>" and ",<element>" each in SAM.

std::size_t array_size(const std::any& value) { return 5 + std::any_cast<const AuxNumericalArray&>(value).data.size(); }

// Subtype and count take the five bytes that array_size adds. The data is copied unchanged because
// read_array and parse_array already keep it in BAM byte order; code that fills an array itself
// must do the same and keep count in step with data.
void write_array(io::ByteWriter& out, const std::any& value) {
    const auto& array = std::any_cast<const AuxNumericalArray&>(value);
    out.put(array.subtype);
    out.put(array.count);
    out.put_bytes(array.data.data(), array.data.size());
}

// An array of another subtype is kept only when it is empty.
bool read_array(io::ByteReader& in, std::any& value, std::string& error) {
    AuxNumericalArray array;
    array.subtype = in.get<char>();
    array.count = in.get<uint32_t>();
    const AuxArrayElement* element = find_array_element(array.subtype);
    if (element == nullptr && array.count != 0) {
        error = "Invalid auxiliary array subtype found in alignment record";
        return false;
    }
    // Multiplied in 64 bits: a count of 1073741824 four-byte elements is 4294967296 bytes, which
    // would wrap to 0 in 32 bits and pass the length check.
    const uint64_t bytes = element == nullptr ? 0 : uint64_t{array.count} * element->size;
    const char* data = in.take(bytes);  // checked against the buffer before anything is allocated
    array.data.assign(data, data + bytes);
    value = std::move(array);
    return true;
}

bool print_array(std::string& out, const std::any& value, std::string& error) {
    const auto& array = std::any_cast<const AuxNumericalArray&>(value);
    out += "B:";
    out += array.subtype;
    // Returns before the lookup, so an empty array of an unknown subtype, which read_array
    // accepts, can be printed too.
    if (array.count == 0) {
        return true;
    }
    const AuxArrayElement* element = find_array_element(array.subtype);
    if (element == nullptr) {
        error = std::string("Invalid auxiliary array subtype encountered: ") + array.subtype;
        return false;
    }
    io::ByteReader in(array.data.data(), array.data.size());
    element->print(out, in, array.count);
    return true;
}

// The subtype, then one element per comma; without a comma an empty array of the subtype.
bool parse_array(std::string_view text, std::string_view field, std::any& value, std::string& error) {
    AuxNumericalArray array;
    array.subtype = text.empty() ? '\0' : text[0];
    // One comma stands before each element, so the commas give the count: "s,10,20" has two and
    // needs 2 * 2 = 4 bytes.
    const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    array.count = static_cast<uint32_t>(count);
    if (count > 0) {
        const AuxArrayElement* element = find_array_element(array.subtype);
        if (element == nullptr) {
            error = std::string("Invalid auxiliary array subtype '") + array.subtype +
                    "' found in aux data: " + std::string(field);
            return false;
        }
        array.data.resize(count * element->size);
        io::ByteWriter out(array.data.data(), array.data.size());
        // Skips the subtype and the first comma, so "s,10,20" passes on "10,20". A known subtype
        // is not a comma itself, so the text holds at least two characters here. The writer is
        // bounded by the size computed from the commas: "cx1,2" has one comma but two elements,
        // and the second one overruns it.
        element->parse(out, text.substr(2));
    }
    value.emplace<AuxNumericalArray>(std::move(array));
    return true;
}

// Derives size, parser and printer from one T, so the three cannot disagree about an element's
// width.
template <typename T>
constexpr AuxArrayElement element_of(char subtype) {
    return {subtype, sizeof(T), &parse_elements<T>, &print_elements<T>};
}

// A is a field type but not an array subtype, so it has no entry here.
constexpr AuxArrayElement ARRAY_ELEMENTS[] = {
        element_of<int8_t>('c'),  element_of<uint8_t>('C'),  element_of<int16_t>('s'), element_of<uint16_t>('S'),
        element_of<int32_t>('i'), element_of<uint32_t>('I'), element_of<float>('f'),
};

// The parser is passed in rather than derived from T, since only some of the number types can come
// from SAM text.
template <typename T>
constexpr AuxType number_of(char letter, bool (*parse)(std::string_view, std::string_view, std::any&, std::string&)) {
    return {letter, &fixed_size<T>, &write_number<T>, &read_number<T>, &print_number<T>, parse};
}

// A null parser makes parse_aux_field refuse the letter. Integers from SAM text therefore all
// arrive as i and take four bytes in BAM, however small they are.
constexpr AuxType TYPES[] = {
        number_of<char>('A', &parse_char),
        number_of<int8_t>('c', nullptr),
        number_of<uint8_t>('C', nullptr),
        number_of<int16_t>('s', nullptr),
        number_of<uint16_t>('S', nullptr),
        number_of<int32_t>('i', &parse_int),
        number_of<uint32_t>('I', nullptr),
        number_of<float>('f', &parse_float),
        {'Z', &text_size, &write_text, &read_text, &print_text<'Z'>, &parse_text},
        {'H', &text_size, &write_text, &read_text, &print_text<'H'>, &parse_text},
        {'B', &array_size, &write_array, &read_array, &print_array, &parse_array},
};

// Builds a table with one slot for every possible byte, null where no entry has that letter. The
// cast to unsigned char matters where char is signed: a byte above 127 would otherwise give an
// index outside the array.
template <typename Entry, std::size_t N, typename KeyOf>
constexpr std::array<const Entry*, 256> index_by_letter(const Entry (&entries)[N], KeyOf key_of) {
    std::array<const Entry*, 256> index{};
    for (const Entry& entry : entries) {
        index[static_cast<unsigned char>(key_of(entry))] = &entry;
    }
    return index;
}

constexpr auto TYPE_INDEX = index_by_letter(TYPES, [](const AuxType& type) { return type.letter; });
constexpr auto ELEMENT_INDEX = index_by_letter(ARRAY_ELEMENTS, [](const AuxArrayElement& e) { return e.subtype; });

}  // namespace

// Needs no range check, since any char maps to one of the 256 slots; callers must test for null.
const AuxType* find_aux_type(char letter) { return TYPE_INDEX[static_cast<unsigned char>(letter)]; }

const AuxArrayElement* find_array_element(char subtype) { return ELEMENT_INDEX[static_cast<unsigned char>(subtype)]; }

// The 3 is two tag bytes and one type byte: an i field takes 3 + 4 = 7 bytes, and a Z field
// holding "10A" takes 3 + 4 = 7 with its NUL.
std::size_t aux_field_bam_size(const AuxData& field) {
    const AuxType* type = find_aux_type(field.type);
    return type == nullptr ? 0 : 3 + type->bam_size(field.value);
}

// The tag must hold two characters; anything after them is not written.
void write_aux_field(io::ByteWriter& out, const AuxData& field) {
    out.put(field.tag[0]);
    out.put(field.tag[1]);
    out.put(field.type);
    if (const AuxType* type = find_aux_type(field.type)) {
        type->write(out, field.value);
    }
}

bool read_aux_field(io::ByteReader& in, AuxData& field, std::string& error) {
    const char* tag = in.take(2);
    field.tag.assign(tag, 2);
    field.type = in.get<char>();
    const AuxType* type = find_aux_type(field.type);
    // The length of an unknown type cannot be known, so the cursor is left just after the letter
    // and the fields behind it cannot be reached.
    if (type == nullptr) {
        error = "Invalid auxiliary data type found in alignment record";
        return false;
    }
    return type->read(in, field.value, error);
}

bool parse_aux_field(std::string_view field, std::vector<AuxData>& aux, std::string& error) {
    // Five characters is the shortest form, as in "CO:Z:", whose value is empty. The checks also
    // make the substr(5) calls below valid.
    if (field.size() < 5 || field[2] != ':' || field[4] != ':') {
        error = "Invalid aux data detected: " + std::string(field);
        return false;
    }
    const char letter = field[3];
    const AuxType* type = find_aux_type(letter);
    if (type == nullptr || type->parse == nullptr) {
        error = std::string("Invalid auxiliary data type) '") + letter + "' found in alignment record";
        return false;
    }
    // Read in place; a field whose value is refused or throws is taken off again.
    AuxData& added = aux.emplace_back();
    added.tag.append(field.data(), 2);  // into the empty tag: no overlap to check
    added.type = letter;
    try {
        // The two commonest types are read here, without a call through the table.
        if (letter == 'i') {
            // parse_int and parse_text either succeed or throw, so returning their result directly
            // never leaves a refused field in aux.
            return parse_int(field.substr(5), field, added.value, error);
        }
        if (letter == 'Z') {
            return parse_text(field.substr(5), field, added.value, error);
        }
        if (!type->parse(field.substr(5), field, added.value, error)) {
            aux.pop_back();
            return false;
        }
    } catch (...) {
        // Covers the number conversions, which throw on bad text: aux is back to its former length
        // before the caller sees the exception.
        aux.pop_back();
        throw;
    }
    return true;
}

namespace {

// The end of the field at `at`: most fields end within 16 bytes, seen in one look.
std::size_t field_end(std::string_view line, std::size_t at) {
#if defined(__SSE2__)
    // The load reads 16 bytes whatever the field's length, so it is made only when they all lie
    // inside the line.
    if (at + 16 <= line.size()) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
        // Bit k of the mask stands for byte k, so the lowest set bit is the nearest tab: for
        // "NM:i:5" followed by a tab, bit 6 gives at + 6.
        const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
        if (marks != 0) {
            return at + static_cast<std::size_t>(std::countr_zero(marks));
        }
    }
#endif
    return find_tab(line, at);
}

// An i value of up to eight plain digits, read from the word where it stands when the line
// holds eight bytes from its first digit; false for anything else, which goes the general way.
bool short_int_in_line(std::string_view line, std::size_t at, std::size_t end, int32_t& value) {
    if constexpr (std::endian::native == std::endian::little) {
        const bool negative = at < end && line[at] == '-';
        const std::size_t first = at + (negative ? 1 : 0);
        uint64_t word;
        uint32_t magnitude = 0;
        // The subtraction is unsigned, so an empty value or a lone minus wraps to a huge number
        // and is refused along with lengths over eight. The second test keeps the eight-byte copy
        // inside the line.
        if (end - first - 1 >= 8 || first + sizeof word > line.size()) {
            return false;
        }
        // The word may run past the field into the next one, so digits_in_word is told how many of
        // its bytes belong to the number.
        std::memcpy(&word, line.data() + first, sizeof word);
        if (!digits_in_word(word, end - first, magnitude)) {
            return false;
        }
        // Eight digits reach at most 99999999, which fits int32_t with either sign.
        value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
        return true;
    } else {
        return false;
    }
}

}  // namespace

bool parse_aux_fields(std::string_view line, std::size_t at, std::vector<AuxData>& aux, std::string& error) {
    if (at >= line.size()) {
        return true;
    }
    // There is one field more than there are tabs, so a single reservation covers the line.
    aux.reserve(aux.size() + 1 + count_tabs(line, at));
    for (;;) {
        const std::size_t tab = field_end(line, at);
        const std::string_view field = line.substr(at, tab - at);
        // The commonest fields, well formed, are read here; the rest, and every fault, by
        // parse_aux_field.
        const bool common = field.size() >= 5 && field[2] == ':' && field[4] == ':' &&
                            (field[3] == 'Z' || field[3] == 'i');
        int32_t number = 0;
        // A Z field skips the integer attempt. An i field that fails it has added nothing to aux
        // yet, so parse_aux_field can start afresh.
        if (common && (field[3] == 'Z' || short_int_in_line(line, at + 5, tab, number))) {
            AuxData& added = aux.emplace_back();
            added.tag.append(field.data(), 2);
            added.type = field[3];
            if (field[3] == 'Z') {
                added.value.emplace<std::string>(field.substr(5));
            } else {
                added.value.emplace<int32_t>(number);
            }
        } else if (!parse_aux_field(field, aux, error)) {
            return false;
        }
        if (tab == line.size()) {
            return true;
        }
        at = tab + 1;
        // Handled here because the loop would otherwise look for a field beyond the line. Two tabs
        // together need no such case: the empty field between them fails the length check in
        // parse_aux_field with the same message.
        if (at == line.size()) {
            // A tab at the very end leaves an empty last field.
            error = "Invalid aux data detected: ";
            return false;
        }
    }
}

// The printer supplies the SAM letter and the value, so a C field NM holding 3 becomes "NM:i:3"
// and a tab. The tab ends every field, including the last one.
bool append_aux_field(std::string& out, const AuxData& field, std::string& error) {
    out += field.tag;
    out += ':';
    const AuxType* type = find_aux_type(field.type);
    if (type == nullptr) {
        error = std::string("Invalid auxiliary data type encountered: ") + field.type;
        return false;
    }
    if (!type->print(out, field.value, error)) {
        return false;
    }
    out += '\t';
    return true;
}

}  // namespace brim::bam::detail
