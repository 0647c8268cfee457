// Parsing SAM lines into BAM records against htslib's sam_parse1 on the same lines, with 25
// references in the header (goal: within 1.5x of htslib). Short reads, and long reads with a move
// table.

#include "bam/bam_utils.h"
#include "bench/paired_timing.h"

#include <benchmark/benchmark.h>
#include <htslib/sam.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int REF_COUNT = 25;

std::vector<brim::bam::RefSeq> references() {
    std::vector<brim::bam::RefSeq> refs;
    for (int i = 1; i <= REF_COUNT; ++i) {
        refs.push_back({"chr" + std::to_string(i), 100000000});
    }
    return refs;
}

std::string header_text() {
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const auto& ref : references()) {
        text += "@SQ\tSN:" + ref.name + "\tLN:" + std::to_string(ref.length) + "\n";
    }
    return text;
}

// Mapped lines with a read-length CIGAR, bases, qualities and typical aligner tags; long reads
// also carry a move table.
std::vector<std::string> make_lines(int count, int read_length, bool with_moves) {
    std::mt19937 gen(5);
    std::vector<std::string> lines;
    for (int n = 0; n < count; ++n) {
        std::string line = "0a1b2c3d-4e5f-6789-abcd-" + std::to_string(100000000000 + n);
        line += (n % 2) ? "\t16\t" : "\t0\t";
        line += "chr" + std::to_string(1 + gen() % REF_COUNT) + "\t" +
                std::to_string(1 + gen() % 90000000) + "\t60\t";
        int left = read_length;
        while (left > 0) {
            const int m = std::min<int>(left, 5 + static_cast<int>(gen() % 40));
            line += std::to_string(m) + "M";
            left -= m;
            if (left > 0) {
                line += (gen() % 2) ? "1D" : "1I";
                left -= line.back() == 'I' ? 1 : 0;
            }
        }
        line += "\t*\t0\t0\t";
        for (int i = 0; i < read_length; ++i) {
            line += "ACGT"[gen() % 4];
        }
        line += '\t';
        for (int i = 0; i < read_length; ++i) {
            line += static_cast<char>('!' + 5 + gen() % 35);
        }
        line += "\tNM:i:" + std::to_string(gen() % 50) + "\tms:i:" + std::to_string(gen() % 9000) +
                "\tAS:i:" + std::to_string(gen() % 9000) + "\tnn:i:0\ttp:A:P\tcm:i:" +
                std::to_string(gen() % 500) + "\ts1:i:" + std::to_string(gen() % 5000) +
                "\tde:f:0.0123\trl:i:0\tRG:Z:run1_model";
        if (with_moves) {
            line += "\tmv:B:c,5";
            for (int i = 0; i < 2 * read_length; ++i) {
                line += (gen() % 2) ? ",1" : ",0";
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

const std::vector<std::string>& lines_for(int kind) {
    static const std::vector<std::string> short_reads = make_lines(2000, 150, false);
    static const std::vector<std::string> long_reads = make_lines(200, 5000, true);
    return kind == 0 ? short_reads : long_reads;
}

// Our parser fills a new record per line, as its contract asks; htslib reuses one record, as its
// interface allows. htslib parses a copy of the line, since it may write into its text.
void BM_ParseAgainstHtslib(benchmark::State& state) {
    const auto& lines = lines_for(static_cast<int>(state.range(0)));
    const auto refs = references();
    std::string error;
    const std::string text = header_text();
    sam_hdr_t* header = sam_hdr_parse(text.size(), text.c_str());
    bam1_t* htslib_record = bam_init1();
    kstring_t line_copy = KS_INITIALIZE;
    bool failed = false;
    bench_support::time_against_baseline(
        state,
        [&] {
            for (const auto& line : lines) {
                brim::bam::BamRecord record;
                failed |= !brim::bam::util::parse_sam_line_to_bam_record(line, record, refs, error);
                benchmark::DoNotOptimize(record.seq.data());
            }
        },
        [&] {
            for (const auto& line : lines) {
                line_copy.l = 0;
                kputsn(line.data(), line.size(), &line_copy);
                failed |= sam_parse1(&line_copy, header, htslib_record) < 0;
                benchmark::DoNotOptimize(htslib_record->data);
            }
        });
    ks_free(&line_copy);
    bam_destroy1(htslib_record);
    sam_hdr_destroy(header);
    if (failed) {
        state.SkipWithError("a line did not parse");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.SetLabel(state.range(0) == 0 ? "150 bases" : "5000 bases with moves");
}
BENCHMARK(BM_ParseAgainstHtslib)->Arg(0)->Arg(1);

}  // namespace
