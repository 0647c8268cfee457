/*
 * Checks the way from SAM text to BamRecord and back: parse_sam_line_to_bam_record fills a record,
 * update_sam_line writes its sam_line anew, and parse_sam_line_get_sorting_key reads just the
 * leading columns. Most tests start from one good line, replace a column or append optional
 * fields, and compare the record, the error text or the exception. Bad input shows in two ways, a
 * false return with a message or an exception from converting a number, and the tests pin down
 * which one applies. Records edited by hand then check what the writer refuses.
 */
#include "bam/aux_fields.h"
#include "bam/bam_utils.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace {

using namespace brim::bam;
using util::parse_sam_line_to_bam_record;
using util::update_sam_line;

// A refID is an index into this list, so chr1 is 0 and chr2 is 1, while 2 is the first index out
// of range.
const std::vector<RefSeq> REFS = {{"chr1", 1000}, {"chr2", 2000}};
// The base line for the tests: five bases, five qualities and no optional fields. Columns are
// counted from 0 below, so FLAG is 1, POS 3, CIGAR 5, SEQ 9 and QUAL 10.
const std::string FIRST = "r1\t0\tchr1\t100\t60\t5M\t*\t0\t0\tACGTA\tIIIII";

// Replaces one tab-separated column, counted from 0, and leaves the rest alone. The column must
// exist: past the last tab, find gives npos, and npos + 1 wraps to 0, so the search would begin
// again at the front. The last column has no tab after it and is replaced up to the end of the
// line.
std::string with_column(std::string line, int column, const std::string& value) {
    size_t start = 0;
    for (int i = 0; i < column; ++i) {
        start = line.find('\t', start) + 1;
    }
    const size_t end = line.find('\t', start);
    return line.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
}

// A failed parse is reported but does not end the test; the record then comes back as the parser
// left it.
BamRecord parsed(const std::string& line) {
    BamRecord record;
    std::string error;
    EXPECT_TRUE(parse_sam_line_to_bam_record(line, record, REFS, error)) << error;
    return record;
}

std::string parse_error(const std::string& line) {
    BamRecord record;
    std::string error;
    EXPECT_FALSE(parse_sam_line_to_bam_record(line, record, REFS, error)) << line;
    return error;
}

// Takes the record by value, so the caller's copy keeps its old sam_line and can be changed and
// written again.
std::string updated(BamRecord record) {
    std::string error;
    EXPECT_TRUE(update_sam_line(REFS, record, error)) << error;
    return record.sam_line;
}

TEST(SamParse, MandatoryColumns) {
    const auto r = parsed(FIRST);
    EXPECT_EQ(r.read_name, "r1");
    EXPECT_EQ(r.refID, 0);
    // POS counts from 1 in the text and from 0 in the record, so 100 becomes 99.
    EXPECT_EQ(r.pos, 99);
    EXPECT_EQ(r.mapq, 60);
    // A CIGAR element holds the length above the low four bits and the operation code in them; M
    // is code 0.
    EXPECT_EQ(r.cigar, std::vector<uint32_t>{5u << 4});
    EXPECT_EQ(r.ref_span, 5u);
    // The smallest bins span 16384 bases and start at number 4681, so 99 falls into the first of
    // them.
    EXPECT_EQ(r.bin, 4681);
    EXPECT_EQ(r.next_refID, -1);
    EXPECT_EQ(r.next_pos, -1);
    EXPECT_EQ(r.tlen, 0);
    EXPECT_EQ(r.l_seq, 5);
    // Two bases share a byte, the first in the high half, with A, C, G and T as 1, 2, 4 and 8. The
    // fifth base leaves the low half of the last byte at 0.
    EXPECT_EQ(r.seq, (std::vector<uint8_t>{0x12, 0x48, 0x10}));
    // Qualities are stored without the text offset of 33: 'I' is 73, which gives 40.
    EXPECT_EQ(r.qual, std::vector<uint8_t>(5, 40));
    EXPECT_TRUE(r.aux.empty());
    EXPECT_EQ(r.sam_line, FIRST);

    // Other blanks separate the mandatory columns as well as tabs do, and sam_line keeps the text
    // as it was given.
    std::string spaced = FIRST;
    std::replace(spaced.begin(), spaced.end(), '\t', ' ');
    const auto s = parsed(spaced);
    EXPECT_EQ(s.seq, r.seq);
    EXPECT_EQ(s.pos, r.pos);
    EXPECT_EQ(s.sam_line, spaced);

    // POS 0 becomes -1, which the bin formula turns into 4680, one below the first small bin. An
    // empty CIGAR still counts as a span of 1.
    const auto unplaced = parsed("u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    EXPECT_EQ(unplaced.refID, -1);
    EXPECT_EQ(unplaced.pos, -1);
    EXPECT_EQ(unplaced.bin, 4680);
    EXPECT_EQ(unplaced.ref_span, 1u);
    EXPECT_TRUE(unplaced.cigar.empty());
    EXPECT_EQ(unplaced.l_seq, 0);
    EXPECT_TRUE(unplaced.seq.empty());
    EXPECT_TRUE(unplaced.qual.empty());

    // "=" in RNEXT takes the record's own reference, here chr2. A missing QUAL beside a present
    // SEQ is stored as one 0xFF for each base.
    const auto mate = parsed("m\t1\tchr2\t5\t0\t3M\t=\t9\t-7\tACG\t*");
    EXPECT_EQ(mate.refID, 1);
    EXPECT_EQ(mate.next_refID, 1);
    EXPECT_EQ(mate.next_pos, 8);
    EXPECT_EQ(mate.tlen, -7);
    EXPECT_EQ(mate.qual, std::vector<uint8_t>(3, 0xFF));
    // A name that REFS does not hold is no error; it gives -1, as "*" does.
    EXPECT_EQ(parsed(with_column(FIRST, 2, "chrX")).refID, -1);
    // U in SEQ is packed with the code of T, so the two lines give the same bytes.
    EXPECT_EQ(parsed(with_column(FIRST, 9, "ACGUA")).seq,
              parsed(with_column(FIRST, 9, "ACGTA")).seq);
}

// QUAL as long as SEQ is converted while it is checked for blanks; where the check fails the
// column is found as any other, with the same results.
TEST(SamParse, QualityColumnOfTheSequenceLength) {
    // Bytes outside the printable range pass and the subtraction wraps: 1 - 33 is kept as 224. A
    // control character that is no blank does not end the column.
    const auto control = parsed(with_column(FIRST, 10, "I\x01III"));
    EXPECT_EQ(control.qual, (std::vector<uint8_t>{40, static_cast<uint8_t>(1 - 33), 40, 40, 40}));
    // With a single base, "*" has the length of SEQ but still means that QUAL is missing: the
    // result is 0xFF and not '*' - 33, which is 9.
    const auto one_base = parsed(with_column(with_column(FIRST, 9, "A"), 10, "*"));
    EXPECT_EQ(one_base.qual, std::vector<uint8_t>{0xFF});
    // 0x80 is 128, so it is stored as 95, or 0x5F, whether or not char is signed.
    const auto at_end = parsed(with_column(FIRST, 10, "I~!I\x80"));
    EXPECT_EQ(at_end.qual, (std::vector<uint8_t>{40, 93, 0, 40, 0x5F}));
    // Five bytes from QUAL "*" hold a tab and end at one: QUAL is "*", then a bad field.
    EXPECT_EQ(parse_error(with_column(FIRST, 10, "*") + "\tXYZ\tNM:i:1"), "Invalid aux data detected: XYZ");
    // The blank ends QUAL after two characters, which no longer fits the five bases.
    EXPECT_EQ(parse_error(with_column(FIRST, 10, "II II")), "Malformed SAM line detected");
}

TEST(SamParse, BinsFollowTheIndexScheme) {
    struct Case {
        const char* pos;
        const char* cigar;
        uint16_t bin;
    };
    // Each step up the scheme makes bins eight times as wide. 16384M from POS 1 just fills the
    // first small bin; one base more crosses its end and moves the record to 585, and a start at
    // 16385 falls into the next small bin, 4682. The last case uses up no reference bases and
    // still gets the bin of its position.
    const Case cases[] = {
            {"1", "16384M", 4681},   {"1", "16385M", 585},      {"16385", "10M", 4682},
            {"1", "131073M", 73},    {"1", "1048577M", 9},      {"1", "8388609M", 1},
            {"1", "67108865M", 0},   {"100", "10S5I", 4681},
    };
    for (const auto& c : cases) {
        auto line = with_column(with_column(FIRST, 3, c.pos), 5, c.cigar);
        EXPECT_EQ(parsed(line).bin, c.bin) << c.pos << " " << c.cigar;
    }
    // Only operations that use up reference bases count: 10 + 20 + 3, without the 5 inserted.
    const auto r = parsed(with_column(FIRST, 5, "10M5I20D3N"));
    EXPECT_EQ(r.ref_span, 33u);
}

TEST(SamParse, RejectedLines) {
    struct Case {
        std::string line;
        std::string error;
    };
    // The messages are compared in full. In "5" the operation is missing and is reported as a zero
    // byte, so the expected text is built with its length of 30; a plain literal would end at that
    // byte. In "5M M" the blank splits the CIGAR, which shifts the columns until "*" stands where
    // PNEXT must be a number. After QUAL, a newline or a trailing tab begins an optional field of
    // its own, which is then refused.
    const Case cases[] = {
            {"r1\t0\tchr1\t100", "Malformed SAM line detected"},
            {with_column(FIRST, 10, "III"), "Malformed SAM line detected"},
            {with_column(FIRST, 1, "x"), "Malformed SAM line detected"},      // FLAG not a number
            {with_column(FIRST, 1, "70000"), "Malformed SAM line detected"},  // FLAG above 16 bits
            {with_column(FIRST, 8, "1e3"), "Malformed SAM line detected"},    // TLEN
            {with_column(FIRST, 9, "acgta"), "Invalid sequence code detected"},
            {with_column(FIRST, 9, "ACGTX"), "Invalid sequence code detected"},
            {with_column(FIRST, 5, "5M2Q"), "Invalid cigar op detected: 'Q'"},
            {with_column(FIRST, 5, "5"), std::string("Invalid cigar op detected: '\0'", 30)},
            {with_column(FIRST, 5, "-5M"), "Invalid cigar length detected: ''"},
            {with_column(FIRST, 5, "M"), "Invalid cigar length detected: ''"},
            {with_column(FIRST, 5, "5M M"), "Malformed SAM line detected"},
            {with_column(FIRST, 5, "268435456M"), "Invalid cigar length detected: '268435456'"},
            {FIRST + "\n", "Invalid aux data detected: \n"},
            {FIRST + "\tXY:i", "Invalid aux data detected: XY:i"},
            {FIRST + "\tXYi:1", "Invalid aux data detected: XYi:1"},
            {FIRST + "\tNM:i:1\t", "Invalid aux data detected: "},
            {FIRST + "\tXY:Q:1", "Invalid auxiliary data type) 'Q' found in alignment record"},
            {FIRST + "\tXB:B:q,1", "Invalid auxiliary array subtype 'q' found in aux data: XB:B:q,1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.line), c.error) << c.line;
    }
    // Lengths just below the 28-bit limit still pack.
    EXPECT_EQ(parsed(with_column(FIRST, 5, "268435455M")).cigar[0] >> 4, 268435455u);
}

// Lengths of every width from one digit to the 28-bit limit, at every offset from the start of
// the text and close to its end, each followed by every operation letter.
TEST(SamParse, CigarLengthsOfEveryWidth) {
    std::mt19937 random(8);
    // The position of a letter in this string is its operation code, which the expected elements
    // rely on.
    const std::string letters = "MIDNSHP=X";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        std::vector<uint32_t> expected;
        uint64_t span = 0;
        const int ops = 1 + static_cast<int>(random() % 12);
        for (int op = 0; op < ops; ++op) {
            const unsigned width = 1 + random() % 9;
            uint32_t length = random() % 10;
            for (unsigned digit = 1; digit < width; ++digit) length = length * 10 + random() % 10;
            // Nine digits can exceed the limit, so the length is cut to 28 bits; it may also come
            // out as 0, which the parser must accept.
            length %= 1u << 28;
            const auto code = static_cast<uint32_t>(random() % letters.size());
            // Leading zeros are digits too.
            text += std::string(random() % 3 == 0 ? 1 : 0, '0') + std::to_string(length) + letters[code];
            expected.push_back(length << 4 | code);
            // M, D, N, = and X advance along the reference. If a CIGAR holds none of them the span
            // is 0, unlike the 1 of an empty CIGAR.
            span += (code == 0 || code == 2 || code == 3 || code == 7 || code == 8) ? length : 0;
        }
        // SEQ stays at five bases whatever the CIGAR adds up to, so this also relies on the parser
        // not comparing the two lengths.
        const auto r = parsed(with_column(FIRST, 5, text));
        EXPECT_EQ(r.cigar, expected) << text;
        EXPECT_EQ(r.ref_span, span) << text;
    }
}

TEST(SamParse, OptionalFields) {
    // Optional fields are separated by tabs alone, so the blank in "a b" belongs to the value. An
    // 'A' field without a character gives a zero byte.
    const auto r = parsed(FIRST + "\tNM:i:3\tXS:Z:a b\tZF:f:1.5\ttp:A:P\tHX:H:1AE3\tXA:A:");
    ASSERT_EQ(r.aux.size(), 6u);
    EXPECT_EQ(r.aux[0].tag, "NM");
    EXPECT_EQ(r.aux[0].type, 'i');
    // any_cast needs the exact stored type: int32_t for 'i', float for 'f', char for 'A' and
    // std::string for 'Z' and 'H'.
    EXPECT_EQ(std::any_cast<int32_t>(r.aux[0].value), 3);
    EXPECT_EQ(std::any_cast<std::string>(r.aux[1].value), "a b");
    EXPECT_EQ(std::any_cast<float>(r.aux[2].value), 1.5f);
    EXPECT_EQ(std::any_cast<char>(r.aux[3].value), 'P');
    EXPECT_EQ(r.aux[4].type, 'H');
    EXPECT_EQ(std::any_cast<std::string>(r.aux[4].value), "1AE3");
    EXPECT_EQ(std::any_cast<char>(r.aux[5].value), '\0');

    // The rules of std::stoi / std::stof: leading blanks, a plus sign and trailing text pass.
    const auto lenient = parsed(FIRST + "\tNM:i: +12x\tZF:f:1e-3\tZG:f:0x10\tZD:f:0");
    EXPECT_EQ(std::any_cast<int32_t>(lenient.aux[0].value), 12);
    EXPECT_EQ(std::any_cast<float>(lenient.aux[1].value), 1e-3f);
    EXPECT_EQ(std::any_cast<float>(lenient.aux[2].value), 16.0f);
    EXPECT_EQ(std::any_cast<float>(lenient.aux[3].value), 0.0f);
}

// The commonest fields are read in place as the line is walked; whatever their text, each one
// comes out as the field alone does (value, failure and its text, or exception), whether it ends
// the line, is followed by another field, or stands early in a long line.
TEST(SamParse, FieldsInALineAsAlone) {
    // The integers lie on both sides of eight digits and at both ends of int32_t, with signs,
    // blanks, letters and leading zeros mixed in. The rest bend the shape of the field: tags of
    // one or three letters, a missing colon, other types, and colons inside a value.
    const std::string fields[] = {
            "NM:i:0",         "NM:i:7",          "NM:i:12345678",   "NM:i:123456789",   "NM:i:-1",
            "NM:i:-12345678", "NM:i:-123456789", "NM:i:2147483647", "NM:i:-2147483648", "NM:i:007",
            "NM:i:-",         "NM:i:",           "NM:i:+5",         "NM:i: 5",          "NM:i:12x",
            "NM:i:1a345678",  "NM:i:99999999999", "XS:Z:",          "XS:Z:a b",         "XS:Z:v:w:x",
            "XS:Z:" + std::string(40, 'k'),      "N:i:5",           "NMX:i:5",          "NM:i5",
            "NM:q:5",         "NM:I:5",          "NM:A:x",          "ZF:f:1.5",         "NMi:5",
    };
    // Turns whatever a parse does into one string, so that a result, a failure with its message
    // and an exception can be compared directly.
    const auto outcome = [](const auto& parse) {
        std::string error;
        try {
            return parse(error) ? std::string("ok") : "failed: " + error;
        } catch (const std::invalid_argument&) {
            return std::string("invalid_argument");
        } catch (const std::out_of_range&) {
            return std::string("out_of_range");
        }
    };
    for (const auto& field : fields) {
        // The field parsed by itself sets the expectation; no outcome is written down by hand
        // here.
        std::vector<AuxData> alone;
        const std::string expected = outcome([&](std::string& error) {
            return detail::parse_aux_field(field, alone, error);
        });
        const std::string lines[] = {FIRST + "\t" + field, FIRST + "\t" + field + "\tXY:Z:end",
                                     FIRST + "\t" + field + "\tYY:Z:" + std::string(200, 'z')};
        for (const auto& line : lines) {
            // A new record for each line, so that front() below is the field under test and
            // nothing left from the line before.
            BamRecord record;
            EXPECT_EQ(outcome([&](std::string& error) {
                          return parse_sam_line_to_bam_record(line, record, REFS, error);
                      }),
                      expected)
                    << line;
            // Without a parsed field there is no value to compare, and front() on an empty list
            // would be undefined. A differing outcome has already been reported above.
            if (expected != "ok" || record.aux.empty()) {
                continue;
            }
            const AuxData& got = record.aux.front();
            EXPECT_EQ(got.tag, alone.front().tag) << field;
            EXPECT_EQ(got.type, alone.front().type) << field;
            // Values are compared for 'i' and 'Z'; for other types the tag and the type must do.
            if (got.type == 'i') {
                EXPECT_EQ(std::any_cast<int32_t>(got.value), std::any_cast<int32_t>(alone.front().value)) << field;
            } else if (got.type == 'Z') {
                EXPECT_EQ(std::any_cast<std::string>(got.value), std::any_cast<std::string>(alone.front().value))
                        << field;
            }
        }
    }
}

TEST(SamParse, ArrayFields) {
    const auto r = parsed(FIRST +
                          "\tXX:B:c,1,-2,300\tXI:B:I\tXS:B:S,65535,1\tXF:B:f,1.5,-2\tXQ:B:q");
    const auto& c = std::any_cast<const AuxNumericalArray&>(r.aux[0].value);
    EXPECT_EQ(c.subtype, 'c');
    EXPECT_EQ(c.count, 3u);
    // Elements are stored as little-endian bytes and cut to the width of the subtype: 300 is
    // 0x12C, of which one byte keeps 0x2C.
    EXPECT_EQ(c.data, (std::vector<char>{1, static_cast<char>(0xFE), 0x2C}));
    const auto& empty = std::any_cast<const AuxNumericalArray&>(r.aux[1].value);
    EXPECT_EQ(empty.subtype, 'I');
    EXPECT_EQ(empty.count, 0u);
    EXPECT_TRUE(empty.data.empty());
    const auto& s = std::any_cast<const AuxNumericalArray&>(r.aux[2].value);
    // 65535 fills both bytes with 0xFF, and 1 is stored as 1, 0.
    EXPECT_EQ(s.data, (std::vector<char>{-1, -1, 1, 0}));
    const auto& f = std::any_cast<const AuxNumericalArray&>(r.aux[3].value);
    // 1.5 is 0x3FC00000 and -2 is 0xC0000000, both with the lowest byte first.
    EXPECT_EQ(f.data, (std::vector<char>{0, 0, static_cast<char>(0xC0), 0x3F, 0, 0, 0, -64}));
    // Another subtype without elements is an empty array of it.
    EXPECT_EQ(std::any_cast<const AuxNumericalArray&>(r.aux[4].value).subtype, 'q');

    // Elements follow the rules of std::stoi too: blanks, a plus sign and trailing text pass.
    const auto lenient = parsed(FIRST + "\tXX:B:s, 5,7x,-3,+4,-32768");
    EXPECT_EQ(std::any_cast<const AuxNumericalArray&>(lenient.aux[0].value).data,
              (std::vector<char>{5, 0, 7, 0, -3, -1, 4, 0, 0, -128}));
}

// A number that cannot be converted leaves the parser as an exception and not as a false return,
// so callers have to handle both.
TEST(SamParse, NumberConversionExceptionsPass) {
    BamRecord record;
    std::string error;
    const auto parse = [&](const std::string& tail) {
        BamRecord fresh;
        return parse_sam_line_to_bam_record(FIRST + tail, fresh, REFS, error);
    };
    EXPECT_THROW((void)parse("\tNM:i:abc"), std::invalid_argument);
    EXPECT_THROW((void)parse("\tNM:i:99999999999"), std::out_of_range);
    EXPECT_THROW((void)parse("\tZF:f:x"), std::invalid_argument);
    // 1e-50 is too small for a float and counts as out of range.
    EXPECT_THROW((void)parse("\tZF:f:1e-50"), std::out_of_range);
    // 3000000000 would fit the unsigned subtype 'I', but elements are converted as int, whose
    // limit is 2147483647.
    EXPECT_THROW((void)parse("\tXX:B:I,3000000000"), std::out_of_range);
    // The comma at the end announces one more element, and its text is empty.
    EXPECT_THROW((void)parse("\tXX:B:c,1,"), std::invalid_argument);
    try {
        (void)parse("\tXX:B:c12,3");
        ADD_FAILURE() << "more elements than commas accepted";
    } catch (const std::runtime_error& e) {
        // One comma makes room for one element, but "12" and "3" are two, so writing the second
        // runs into the end of the buffer.
        EXPECT_STREQ(e.what(), "Hit end of buffer while writing data");
    }
}

TEST(SamParse, LongCigarSpillsIntoCgArray) {
    std::string cigar;
    for (int i = 0; i < 70000; ++i) {
        cigar += "1M";
    }
    const std::string line =
            "long\t0\tchr1\t1\t60\t" + cigar + "\t*\t0\t0\t" + std::string(70000, 'A') + "\t*" +
            "\tNM:i:0";
    const auto r = parsed(line);
    EXPECT_EQ(r.cigar, (std::vector<uint32_t>{70000u << 4 | 4, 70000u << 4 | 3}));
    EXPECT_EQ(r.ref_span, 70000u);
    ASSERT_EQ(r.aux.size(), 2u);
    // CG comes before the fields of the text, which moves NM to second place.
    EXPECT_EQ(r.aux[0].tag, "CG");
    EXPECT_EQ(r.aux[0].type, 'B');
    const auto& cg = std::any_cast<const AuxNumericalArray&>(r.aux[0].value);
    EXPECT_EQ(cg.subtype, 'I');
    EXPECT_EQ(cg.count, 70000u);
    // Four bytes for each operation; the first byte, 0x10, is the low end of 1 << 4 with code 0
    // for M.
    EXPECT_EQ(cg.data.size(), 280000u);
    EXPECT_EQ(cg.data[0], 0x10);
    EXPECT_EQ(r.aux[1].tag, "NM");

    // The text comes back with the real operations and without the CG field.
    EXPECT_EQ(updated(r), line);
}

TEST(SamUpdate, RebuildsTheLine) {
    EXPECT_EQ(updated(parsed(FIRST)), FIRST);
    auto r = parsed(FIRST);
    r.tlen = 250;
    r.next_refID = 0;
    r.next_pos = 9;
    // A mate on the record's own reference is written as "=", one on another reference by name,
    // and next_pos 9 goes back to 10 in the text.
    EXPECT_EQ(updated(r), "r1\t0\tchr1\t100\t60\t5M\t=\t10\t0\tACGTA\tIIIII");
    r.next_refID = 1;
    EXPECT_EQ(updated(r), "r1\t0\tchr1\t100\t60\t5M\tchr2\t10\t0\tACGTA\tIIIII");

    // Missing values return as "*" or 0, so an unplaced record survives the round trip, and a SEQ
    // without qualities keeps its "*" in QUAL.
    const std::string unmapped = "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*";
    EXPECT_EQ(updated(parsed(unmapped)), unmapped);
    EXPECT_EQ(updated(parsed("q\t4\t*\t0\t0\t*\t*\t0\t0\tACG\t*")),
              "q\t4\t*\t0\t0\t*\t*\t0\t0\tACG\t*");

    auto typed = parsed(FIRST);
    // Text knows a single integer type, so all these widths are written as 'i'. Each value must
    // have the C++ type that belongs to its letter, since the writer casts to just that type.
    typed.aux.push_back({"Xc", 'c', int8_t{-5}});
    typed.aux.push_back({"XC", 'C', uint8_t{200}});
    typed.aux.push_back({"Xs", 's', int16_t{-300}});
    typed.aux.push_back({"XS", 'S', uint16_t{60000}});
    typed.aux.push_back({"XI", 'I', uint32_t{4000000000u}});
    typed.aux.push_back({"Xf", 'f', 2.0f});
    typed.aux.push_back({"Xg", 'f', -0.25f});
    typed.aux.push_back({"XA", 'A', 'z'});
    typed.aux.push_back({"XH", 'H', std::string("BEEF")});
    typed.aux.push_back(
            {"XB", 'B', AuxNumericalArray{'C', 2, std::vector<char>{static_cast<char>(255), 1}}});
    typed.aux.push_back(
            {"XF", 'B', AuxNumericalArray{'f', 1, std::vector<char>{0, 0, 0x20, 0x41}}});
    // Floats lose their trailing zeros but keep the point, giving "2." and "10."; the bytes 0, 0,
    // 0x20, 0x41 are 10 in little-endian order. The byte 255 is printed unsigned because the
    // subtype is 'C'.
    EXPECT_EQ(updated(typed),
              FIRST +
                      "\tXc:i:-5\tXC:i:200\tXs:i:-300\tXS:i:60000\tXI:i:4000000000\tXf:f:2.\t"
                      "Xg:f:-0.25\tXA:A:z\tXH:H:BEEF\tXB:B:C,255,1\tXF:B:f,10.");
}

TEST(SamUpdate, Failures) {
    // Shared by the checks below: the two for an empty message have to come before the first
    // failure that sets one.
    std::string error;
    auto r = parsed(FIRST);
    // One past the end of REFS. The writer fails without a message and leaves sam_line untouched.
    r.refID = 2;
    r.sam_line = "kept";
    EXPECT_FALSE(update_sam_line(REFS, r, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(r.sam_line, "kept");
    r.refID = 0;
    // -1 is the lowest valid value and stands for no reference; -2 is refused.
    r.next_refID = -2;
    EXPECT_FALSE(update_sam_line(REFS, r, error));
    EXPECT_TRUE(error.empty());

    auto unknown = parsed(FIRST);
    unknown.aux.push_back({"XQ", 'q', 1});
    EXPECT_FALSE(update_sam_line(REFS, unknown, error));
    EXPECT_EQ(error, "Invalid auxiliary data type encountered: q");

    auto short_array = parsed(FIRST);
    // Two elements of subtype 'i' need eight bytes, and only four are there.
    short_array.aux.push_back({"XB", 'B', AuxNumericalArray{'i', 2, std::vector<char>(4)}});
    EXPECT_THROW((void)update_sam_line(REFS, short_array, error), std::runtime_error);

    auto mistyped = parsed(FIRST);
    mistyped.aux.push_back({"XI", 'i', std::string("1")});
    EXPECT_THROW((void)update_sam_line(REFS, mistyped, error), std::bad_any_cast);

    // Records built by hand must not send the writer past its tables or buffers.
    auto bad_op = parsed(FIRST);
    // Codes end at 8, so 9 has no letter.
    bad_op.cigar[0] = 5u << 4 | 9;
    EXPECT_FALSE(update_sam_line(REFS, bad_op, error));
    EXPECT_EQ(error, "Invalid CIGAR operation code found in alignment record");

    auto short_seq = parsed(FIRST);
    // Ten bases need five packed bytes, while the record holds the three of its five bases.
    short_seq.l_seq = 10;
    EXPECT_FALSE(update_sam_line(REFS, short_seq, error));
    EXPECT_EQ(error, "Invalid sequence length in alignment record");
}

TEST(SamUpdate, CgArrayIsCheckedBeforeUse) {
    // A record whose CIGAR is the kSmN stand-in for its CG array.
    auto spilled = [](char subtype, uint32_t count, std::vector<char> data) {
        BamRecord r = parsed("s\t0\tchr1\t1\t0\t2S3N\t*\t0\t0\tAC\t*");
        r.aux.push_back({"CG", 'B', AuxNumericalArray{subtype, count, std::move(data)}});
        return r;
    };
    // 2M as one packed little-endian 32-bit element.
    EXPECT_EQ(updated(spilled('I', 1, {0x20, 0, 0, 0})),
              "s\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\t*");

    // The first has the right bytes under the wrong subtype, the second claims two elements in
    // four bytes, and the third holds operation code 15.
    const std::pair<BamRecord, std::string> cases[] = {
            {spilled('c', 4, {0x20, 0, 0, 0}), "Invalid CG tag found in alignment record"},
            {spilled('I', 2, {0x20, 0, 0, 0}), "Invalid CG tag found in alignment record"},
            {spilled('I', 1, {0x2F, 0, 0, 0}), "Invalid CIGAR operation code found in alignment record"},
    };
    // Copied out of the const array, because update_sam_line writes to the record.
    for (auto [record, expected] : cases) {
        std::string error;
        EXPECT_FALSE(update_sam_line(REFS, record, error));
        EXPECT_EQ(error, expected);
    }
}

// Long headers are looked up through a table of names; the answers are those of the short ones.
TEST(SamParse, ReferencesOfALongHeader) {
    std::vector<RefSeq> refs;
    for (int i = 0; i < 3000; ++i) {
        refs.push_back({"scaffold_" + std::to_string(i), 5000});
    }
    // Covers both ends of the list and scaffold_3000, the first name beyond it, which gives -1
    // like any unknown name.
    const struct {
        std::string rname, rnext;
        int32_t ref, next;
    } cases[] = {
            {"scaffold_2999", "=", 2999, 2999},
            {"scaffold_7", "scaffold_0", 7, 0},
            {"scaffold_12", "scaffold_3000", 12, -1},
            {"unplaced", "*", -1, -1},
    };
    for (const auto& c : cases) {
        const std::string line = "r\t1\t" + c.rname + "\t5\t60\t2M\t" + c.rnext + "\t9\t0\tAC\tII";
        BamRecord record;
        std::string error;
        ASSERT_TRUE(parse_sam_line_to_bam_record(line, record, refs, error)) << error;
        EXPECT_EQ(record.refID, c.ref) << line;
        EXPECT_EQ(record.next_refID, c.next) << line;
        uint64_t key = 0;
        ASSERT_TRUE(util::parse_sam_line_get_sorting_key(line, key, refs, error));
        // POS 5 enters the key as 4, and the key must agree with the refID of the full parse, -1
        // included.
        EXPECT_EQ(key, util::calculate_sorting_key(c.ref, 4)) << line;
    }
}

TEST(SamSortingKey, FirstFourColumns) {
    uint64_t key = 0;
    std::string error;
    EXPECT_TRUE(util::parse_sam_line_get_sorting_key(FIRST, key, REFS, error));
    // Reference 0 adds nothing to the key, which leaves the position 99, or 0x63.
    EXPECT_EQ(key, 0x63u);
    // Four columns are enough here, though a full parse would refuse the line. Without a reference
    // the key is the largest value, so such records sort last.
    EXPECT_TRUE(util::parse_sam_line_get_sorting_key("u\t4\t*\t0", key, REFS, error));
    EXPECT_EQ(key, ~0ull);
    // A POS that is no number does not fail here, while a FLAG that is none does.
    EXPECT_TRUE(util::parse_sam_line_get_sorting_key("u\t4\tchr2\tx", key, REFS, error));
    EXPECT_EQ(key, ~0ull);
    EXPECT_FALSE(util::parse_sam_line_get_sorting_key("u\tflag\tchr2\t5", key, REFS, error));
    EXPECT_EQ(error, "Malformed SAM line detected");
}

}  // namespace
