/*
 * Prints a BAI index to standard output while reading it once from front to back: the magic, then
 * for each reference its bins with their chunks and its linear intervals, and last an optional
 * count. Nothing in the layout allows skipping ahead, so every count must be followed by reading
 * exactly that many items. A failure returns false with the reason in error, and the lines printed
 * before it stay printed.
 */
#include "bam/bai_index_dump.h"

#include "bam/bam_codes.h"
#include "bam/byte_cursor.h"

#include <fstream>
#include <iostream>

namespace brim::bam::util {
namespace {

// The bin with this number holds statistics in place of chunks and is printed separately.
constexpr uint32_t PSEUDO_BIN = 37450;

// Little-endian reads from the index file; any short read ends the dump.
class IndexReader {
public:
    // Holds only a reference, so it shares its position with the direct reads of the magic and the
    // tail; the stream must outlive it.
    explicit IndexReader(std::istream& in) : m_in(in) {}

    template <typename T>
    bool get(T& value) {
        // Goes through a byte buffer so that value is changed only after a full read.
        char bytes[sizeof(T)];
        if (!m_in.read(bytes, sizeof(T))) {
            return false;
        }
        value = io::detail::load_le<T>(bytes);
        return true;
    }

private:
    std::istream& m_in;
};

// A virtual offset keeps the position of a compressed block in its upper 48 bits and the position
// within the uncompressed block in the lower 16: 6553637 is file offset 100, block offset 37.
uint64_t file_offset(uint64_t voffset) { return voffset >> 16; }
uint64_t block_offset(uint64_t voffset) { return voffset & 65535; }

}  // namespace

bool print_index_from_file(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "Cannot open index file " + path;
        return false;
    }
    IndexReader in(file);
    const std::string truncated = "Unexpected end of index file " + path;
    char magic[4];
    int32_t n_ref = 0;
    // The length is given explicitly because the four bytes carry no terminator.
    if (!file.read(magic, 4) || std::string(magic, 4) != BAI_MAGIC_WORD) {
        error = "Encountered malformed BAI header in file " + path;
        return false;
    }
    if (!in.get(n_ref)) {
        error = truncated;
        return false;
    }
    std::ostream& out = std::cout;
    out << "n_ref is " << n_ref << std::endl;

    // A negative count from the file simply gives no iterations, here and in the loops below.
    for (int32_t r = 0; r < n_ref; ++r) {
        int32_t n_bin = 0;
        if (!in.get(n_bin)) {
            error = truncated;
            return false;
        }
        out << std::endl;
        out << "Ref " << r << " has " << n_bin << " bins" << std::endl;
        uint64_t real_chunks = 0;
        for (int32_t b = 0; b < n_bin; ++b) {
            uint32_t bin = 0;
            int32_t n_chunk = 0;
            if (!in.get(bin) || !in.get(n_chunk)) {
                error = truncated;
                return false;
            }
            out << "Ref " << r << " bin " << static_cast<int32_t>(bin) << " has " << n_chunk
                << " chunks" << std::endl;
            if (bin == PSEUDO_BIN) {
                // Two chunks of two offsets are 32 bytes, exactly the four values read below; with
                // another count, the reads after them would be out of step.
                if (n_chunk != 2) {
                    error = "Encountered malformed magic bin in index file " + path;
                    return false;
                }
                uint64_t begin = 0, end = 0, mapped = 0, unmapped = 0;
                if (!in.get(begin) || !in.get(end) || !in.get(mapped) || !in.get(unmapped)) {
                    error = truncated;
                    return false;
                }
                out << "Magic bin says placed unmapped begin " << file_offset(begin) << ","
                    << block_offset(begin) << " end " << file_offset(end) << ","
                    << block_offset(end) << ", num mapped " << mapped << ", unmapped "
                    << unmapped << std::endl;
                // Leaves the statistics out of real_chunks.
                continue;
            }
            // A negative count would turn into a huge number in the unsigned sum.
            if (n_chunk > 0) {
                real_chunks += static_cast<uint64_t>(n_chunk);
            }
            for (int32_t c = 0; c < n_chunk; ++c) {
                uint64_t begin = 0, end = 0;
                if (!in.get(begin) || !in.get(end)) {
                    error = truncated;
                    return false;
                }
                out << "Start is file offset " << file_offset(begin) << " block offset "
                    << block_offset(begin) << std::endl;
                out << "End is file offset " << file_offset(end) << " block offset "
                    << block_offset(end) << std::endl;
            }
        }
        out << "Ref " << r << " has " << real_chunks << " total real chunks" << std::endl;

        int32_t n_intv = 0;
        if (!in.get(n_intv)) {
            error = truncated;
            return false;
        }
        out << "Ref " << r << " has " << n_intv << " linear intervals" << std::endl;
        for (int32_t k = 0; k < n_intv; ++k) {
            uint64_t ioffset = 0;
            if (!in.get(ioffset)) {
                error = truncated;
                return false;
            }
            // Each interval covers 16384 positions: k = 3 gives 49152 - 65535. Unsigned arithmetic
            // keeps a very large k from overflowing a signed int.
            const uint32_t first = static_cast<uint32_t>(k) * 16384u;
            out << "Linear file offset " << file_offset(ioffset) << " block offset "
                << block_offset(ioffset) << " (" << first << " - " << first + 16383u << ")"
                << std::endl;
        }
    }

    char tail[8];
    file.read(tail, sizeof tail);
    // The closing count is optional: all eight bytes print it, none at all is a normal end, and
    // one to seven mean a cut file.
    if (file.gcount() == sizeof tail) {
        out << "Got n_no_coor " << io::detail::load_le<uint64_t>(tail) << std::endl;
    } else if (file.gcount() != 0) {
        error = truncated;
        return false;
    }
    // A short read above has already cleared good(), so this looks for extra bytes only after a
    // complete count. They are reported in the output, but the dump still succeeds.
    if (file.good() && file.peek() != std::ifstream::traits_type::eof()) {
        out << "Error: more bytes available in the index file!" << std::endl;
    }
    return true;
}

}  // namespace brim::bam::util
