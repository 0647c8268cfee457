#pragma once
// Optional fields of an alignment record. One descriptor per BAM type letter (A, c, C, s, S, i,
// I, f, Z, H, B) says how many bytes its value takes in BAM, how the value is written and read
// there, and how it is printed and parsed as SAM text; one descriptor per B array subtype (c, C,
// s, S, i, I, f) does the same for an element. The BAM writer and reader and the SAM parser and
// printer all go through the field operations at the end. Constant tables: any thread may use
// them, one record at a time.

#include "bam/bam_record.h"
#include "bam/byte_cursor.h"

#include <any>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brim::bam::detail {

struct AuxArrayElement {
    char subtype;
    std::size_t size;
    /// Writes the comma-separated elements of SAM text, each read with the rules of std::stoi
    /// (kept to the element's width) or std::stof, whose exceptions pass.
    void (*parse)(io::ByteWriter& out, std::string_view elements);
    /// Appends "," and the SAM text of each of the next `count` elements of `in`.
    void (*print)(std::string& out, io::ByteReader& in, uint32_t count);
};

struct AuxType {
    char letter;
    /// Bytes of the value in BAM.
    std::size_t (*bam_size)(const std::any& value);
    void (*write)(io::ByteWriter& out, const std::any& value);
    /// False with `error` for bytes the type cannot hold; a short buffer throws io::BufferOverrun.
    bool (*read)(io::ByteReader& in, std::any& value, std::string& error);
    /// Appends "<SAM type>:<value text>"; false with `error` for a value it cannot print.
    bool (*print)(std::string& out, const std::any& value, std::string& error);
    /// The value of the SAM text `text` of `field`; false with `error` when it is refused. Null
    /// for the types SAM text never carries (c, C, s, S and I: every integer is written as i).
    bool (*parse)(std::string_view text, std::string_view field, std::any& value, std::string& error);
};

/// The descriptor of a type letter; null for a letter outside the table.
[[nodiscard]] const AuxType* find_aux_type(char letter);

/// The descriptor of a B array subtype; null for any subtype without an element size.
[[nodiscard]] const AuxArrayElement* find_array_element(char subtype);

// Values that do not hold the type their letter requires throw std::bad_any_cast throughout.

/// Bytes of the field in BAM (tag, type and value); 0 for a type outside the table.
[[nodiscard]] std::size_t aux_field_bam_size(const AuxData& field);

/// Writes tag, type and value; for a type outside the table only tag and type.
void write_aux_field(io::ByteWriter& out, const AuxData& field);

/// Reads the field at the cursor. False with `error` for an unknown type or an array of a bad
/// subtype; a short buffer throws io::BufferOverrun.
[[nodiscard]] bool read_aux_field(io::ByteReader& in, AuxData& field, std::string& error);

/// Appends the field of the SAM text "TAG:TYPE:VALUE" to `aux` once its value has been read.
/// False with `error` for a malformed field, a type SAM text does not carry or a bad array
/// subtype; the number conversions' exceptions pass, and an array with more elements than
/// commas throws io::BufferOverrun.
[[nodiscard]] bool parse_aux_field(std::string_view field, std::vector<AuxData>& aux, std::string& error);

/// Appends every field of the tab-separated SAM text from `at` to the end of `line`, in order, as
/// parse_aux_field does; an empty field (a tab at the end, or two together) fails with
/// "Invalid aux data detected: ". Fields appended before a failure stay.
[[nodiscard]] bool parse_aux_fields(std::string_view line, std::size_t at, std::vector<AuxData>& aux,
                                    std::string& error);

/// Appends "TAG:TYPE:VALUE" and a tab. False with `error` for a type outside the table or an
/// array of a bad subtype, with the text written so far left in `out`.
[[nodiscard]] bool append_aux_field(std::string& out, const AuxData& field, std::string& error);

}  // namespace brim::bam::detail
