// Parsing SAM lines into BAM records against htslib's sam_parse1 on the same lines (goal: within
// 1.5x of htslib). Four kinds of line: short paired-end reads, long reads without a move table and
// long reads with one, all against a header of 25 chromosomes, and short paired-end reads against
// an assembly of 3,000 scaffolds.

#include "bam/bam_utils.h"
#include "bench/paired_timing.h"

#include <benchmark/benchmark.h>
#include <htslib/sam.h>

#include <random>
#include <string>
#include <vector>

namespace {

enum Kind { PAIRED_SHORT = 0, LONG_PLAIN = 1, LONG_WITH_MOVES = 2, PAIRED_SCAFFOLDS = 3 };

constexpr int CHROMOSOMES = 25;
constexpr int SCAFFOLDS = 3000;

std::vector<brim::bam::RefSeq> references(Kind kind) {
    std::vector<brim::bam::RefSeq> refs;
    if (kind == PAIRED_SCAFFOLDS) {
        for (int i = 1; i <= SCAFFOLDS; ++i) {
            refs.push_back({"scaffold_" + std::to_string(i), 100000000});
        }
        return refs;
    }
    for (int i = 1; i <= CHROMOSOMES; ++i) {
        refs.push_back({"chr" + std::to_string(i), 100000000});
    }
    return refs;
}

std::string header_text(Kind kind) {
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const auto& ref : references(kind)) {
        text += "@SQ\tSN:" + ref.name + "\tLN:" + std::to_string(ref.length) + "\n";
    }
    return text;
}

std::string number(std::mt19937& gen, unsigned below) { return std::to_string(gen() % below); }

std::string random_bases(std::mt19937& gen, int count) {
    std::string bases;
    for (int i = 0; i < count; ++i) {
        bases += "ACGT"[gen() % 4];
    }
    return bases;
}

// A 150-base read of a pair, mate on the same reference ("="), with a one-base insertion, the
// binned qualities of short-read instruments and the tags of a short-read aligner.
std::string paired_line(std::mt19937& gen, int n, const std::vector<brim::bam::RefSeq>& refs) {
    static constexpr int LENGTH = 150;
    static constexpr char QUALITY_BINS[] = {'F', 'F', 'F', 'F', 'F', 'F', ':', ':', ',', '#'};
    const bool first = n % 2 == 0;
    const int insertion_at = 20 + static_cast<int>(gen() % 110);
    const std::string cigar =
            std::to_string(insertion_at) + "M1I" + std::to_string(LENGTH - insertion_at - 1) + "M";
    const int tlen = 200 + static_cast<int>(gen() % 300);
    std::string line = "inst7:118:FCX0042:2:" + std::to_string(1101 + n / 500) + ":" +
                       std::to_string(1000 + gen() % 30000) + ":" + std::to_string(1000 + gen() % 30000);
    line += first ? "\t99\t" : "\t147\t";
    line += refs[gen() % refs.size()].name + "\t" + std::to_string(1 + gen() % 90000000) + "\t60\t" + cigar + "\t=\t" + std::to_string(1 + gen() % 90000000) + "\t" +
            std::to_string(first ? tlen : -tlen) + "\t";
    line += random_bases(gen, LENGTH);
    line += '\t';
    for (int i = 0; i < LENGTH; ++i) {
        line += QUALITY_BINS[gen() % sizeof QUALITY_BINS];
    }
    line += "\tMD:Z:" + number(gen, 60) + "A" + number(gen, 40) + "C" + number(gen, 40) + "\tMC:Z:" +
            std::to_string(LENGTH) + "M\tAS:i:" + number(gen, 150) + "\tXS:i:" + number(gen, 100) +
            "\tRG:Z:sample9.lane2";
    return line;
}

// A long read: soft clips and a few hundred operations between them, the full range of
// qualities and the tags of a long-read aligner and caller, floats among them; optionally a
// move table of two entries per base.
std::string long_line(std::mt19937& gen, int n, bool with_moves) {
    static constexpr int LENGTH = 5000;
    std::string line = "0a1b2c3d-4e5f-6789-abcd-" + std::to_string(100000000000 + n);
    line += (n % 2) ? "\t16\t" : "\t0\t";
    line += "chr" + std::to_string(1 + gen() % CHROMOSOMES) + "\t" + std::to_string(1 + gen() % 90000000) + "\t60\t";
    const int clip = 10 + static_cast<int>(gen() % 90);
    line += std::to_string(clip) + "S";
    int left = LENGTH - 2 * clip;
    while (left > 0) {
        const int m = std::min<int>(left, 5 + static_cast<int>(gen() % 40));
        line += std::to_string(m) + "M";
        left -= m;
        if (left > 0) {
            const int indel = 1 + static_cast<int>(gen() % 3);
            const bool insertion = gen() % 2 != 0 && indel < left;
            line += std::to_string(indel) + (insertion ? "I" : "D");
            left -= insertion ? indel : 0;
        }
    }
    line += std::to_string(clip) + "S\t*\t0\t0\t";
    line += random_bases(gen, LENGTH);
    line += '\t';
    for (int i = 0; i < LENGTH; ++i) {
        line += static_cast<char>('!' + 2 + gen() % 48);
    }
    line += "\tNM:i:" + number(gen, 400) + "\tms:i:" + number(gen, 9000) + "\tAS:i:" + number(gen, 9000) +
            "\tnn:i:0\ttp:A:P\tcm:i:" + number(gen, 500) + "\ts1:i:" + number(gen, 5000) + "\ts2:i:" +
            number(gen, 500) + "\tde:f:0.0" + number(gen, 1000) + "\trl:i:0\tqs:f:" + number(gen, 30) + "." +
            number(gen, 100) + "\tdu:f:" + number(gen, 20) + ".5" + number(gen, 100) + "\tch:i:" +
            number(gen, 3000) + "\tst:Z:2026-01-02T03:04:05.678+00:00\tRG:Z:run1_model";
    if (with_moves) {
        line += "\tmv:B:c,5";
        for (int i = 0; i < 2 * LENGTH; ++i) {
            line += (gen() % 2) ? ",1" : ",0";
        }
    }
    return line;
}

std::vector<std::string> make_lines(Kind kind) {
    std::mt19937 gen(5);
    std::vector<std::string> lines;
    const bool paired = kind == PAIRED_SHORT || kind == PAIRED_SCAFFOLDS;
    const auto refs = references(kind);
    for (int n = 0; n < (paired ? 2000 : 200); ++n) {
        lines.push_back(paired ? paired_line(gen, n, refs) : long_line(gen, n, kind == LONG_WITH_MOVES));
    }
    return lines;
}

const std::vector<std::string>& lines_for(Kind kind) {
    // Each kind is made on first use, so that a filtered run makes only its own.
    switch (kind) {
        case PAIRED_SHORT: {
            static const auto lines = make_lines(PAIRED_SHORT);
            return lines;
        }
        case LONG_PLAIN: {
            static const auto lines = make_lines(LONG_PLAIN);
            return lines;
        }
        case LONG_WITH_MOVES: {
            static const auto lines = make_lines(LONG_WITH_MOVES);
            return lines;
        }
        default: {
            static const auto lines = make_lines(PAIRED_SCAFFOLDS);
            return lines;
        }
    }
}

// Our parser fills a new record per line, as its contract asks; htslib reuses one record, as its
// interface allows. htslib parses a copy of the line, since it may write into its text.
void BM_ParseAgainstHtslib(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto& lines = lines_for(kind);
    const auto refs = references(kind);
    std::string error;
    const std::string text = header_text(kind);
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
    static constexpr const char* LABELS[] = {"150-base pairs", "5000 bases", "5000 bases with moves",
                                             "150-base pairs, 3000 scaffolds"};
    state.SetLabel(LABELS[kind]);
}
BENCHMARK(BM_ParseAgainstHtslib)->Arg(PAIRED_SHORT)->Arg(LONG_PLAIN)->Arg(LONG_WITH_MOVES)->Arg(PAIRED_SCAFFOLDS);

}  // namespace
