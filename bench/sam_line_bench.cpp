// The first SAM line of a 10,000-base read with a move table (stride 5), two modification codes
// and the read tags, against htslib formatting the same record as SAM text (goal: within 1.5x,
// whatever state the heap is in).
#include "bam/modbase_tags.h"
#include "bench/paired_timing.h"
#include "interfaces/read_alignment.h"

#include <benchmark/benchmark.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>

#include <malloc.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;

constexpr size_t BASES = 10'000;
constexpr uint8_t THRESHOLD = 13;  // 5 %, as the Python module asks for
const std::string ALPHABET = "A a C m G T";

ReadHolder make_read() {
    std::mt19937 random(11);
    ReadHolder read;
    std::string sequence(BASES, 'A');
    std::string qstring(BASES, '!');
    for (size_t j = 0; j < BASES; ++j) {
        sequence[j] = "ACGT"[random() % 4];
        qstring[j] = static_cast<char>('#' + random() % 40);
    }
    // About two events per base: every base is one 1 followed by zero to two 0s.
    std::vector<uint8_t> moves;
    for (size_t j = 0; j < BASES; ++j) {
        moves.push_back(1);
        moves.insert(moves.end(), random() % 3, 0);
    }
    std::vector<uint8_t> probabilities(BASES * 6);
    for (auto& p : probabilities) p = static_cast<uint8_t>(random());

    read.datasets[dataset::sequence].own(std::move(sequence));
    read.datasets[dataset::qstring].own(std::move(qstring));
    read.datasets[dataset::movement].own(std::move(moves), 0, 0);
    read.datasets[dataset::base_mod_probs].own(std::move(probabilities), BASES, 6);
    auto& m = read.metadata;
    m.insert("read_id", "0d5a6c5e-2f4e-4a9b-8d2c-1e7f3b9a6c41");
    m.insert("strand_id", "0d5a6c5e-2f4e-4a9b-8d2c-1e7f3b9a6c41");
    m.insert("base_mod_alphabet", ALPHABET);
    m.insert<uint64_t>("model_stride", 5);
    m.insert<float>("mean_qscore", 14.25f);
    m.insert<uint32_t>("mux", 3);
    m.insert<int32_t>("channel", 1207);
    m.insert<uint32_t>("read_number", 80331);
    m.insert("time_stamp", "2024-05-01T10:12:31.448+00:00");
    m.insert("filename", "/data/run1/raw/reads_17.raw");
    m.insert<uint64_t>("duration", 103210);
    m.insert<uint64_t>("trimmed_samples", 412);
    m.insert<float>("scaling_median", 85.3125f);
    m.insert<float>("scaling_med_abs_dev", 11.0625f);
    m.insert<float>("sampling_rate", 5000.0f);
    m.insert<int32_t>("poly_tail_length", 47);
    return read;
}

const ReadHolder READ = make_read();

std::string first_sam_line() {
    return ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(READ, THRESHOLD, true).front().sam_line;
}

void BM_ModbaseTagsOnly(benchmark::State& state) {
    const auto& probabilities = READ.datasets.at(dataset::base_mod_probs);
    const brim::data_wrappers::v2::VecView<uint8_t> view(
        const_cast<uint8_t*>(probabilities.get_array<uint8_t>()), probabilities.count, 1);
    const std::string& sequence = READ.datasets.at(dataset::sequence).get_string();
    std::string out;
    std::string error;
    for (auto _ : state) {
        if (!brim::bam::util::generate_modbase_string(out, sequence, ALPHABET, view, THRESHOLD, error)) {
            state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ModbaseTagsOnly);

// htslib's record is parsed from our own line, so both sides format the same fields; the
// check makes sure htslib writes back exactly our text.
struct HtslibRecord {
    sam_hdr_t* header = sam_hdr_parse(0, "");
    bam1_t* record = bam_init1();
    bool same_text = false;

    explicit HtslibRecord(const std::string& line) {
        kstring_t text = KS_INITIALIZE;
        kputsn(line.data(), line.size(), &text);
        if (sam_parse1(&text, header, record) >= 0) {
            ks_clear(&text);
            same_text = sam_format1(header, record, &text) >= 0 && std::string(text.s, text.l) == line;
        }
        ks_free(&text);
    }
    ~HtslibRecord() {
        bam_destroy1(record);
        sam_hdr_destroy(header);
    }
    HtslibRecord(const HtslibRecord&) = delete;
    HtslibRecord& operator=(const HtslibRecord&) = delete;
};

// Our call returns a new line each time. htslib writes into one text buffer that it reuses, as a
// writer of many records does, or, as our call must, into a new buffer that it frees after the
// call. `prepare` runs untimed before every call of either.
enum class HtslibBuffer { reused, new_per_call };

template <typename Prepare>
void sam_line_against_htslib(benchmark::State& state, HtslibBuffer buffer, Prepare prepare) {
    const HtslibRecord htslib(first_sam_line());
    if (!htslib.same_text) {
        state.SkipWithError("htslib does not write back the same line");
        return;
    }
    kstring_t text = KS_INITIALIZE;
    size_t bytes = 0;
    bench_support::time_against_baseline(
        state,
        [&] {
            auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(READ, THRESHOLD, true);
            bytes = lines.front().sam_line.size();
            benchmark::DoNotOptimize(lines);
        },
        [&] {
            if (buffer == HtslibBuffer::reused) {
                ks_clear(&text);
                benchmark::DoNotOptimize(sam_format1(htslib.header, htslib.record, &text));
            } else {
                kstring_t own = KS_INITIALIZE;
                benchmark::DoNotOptimize(sam_format1(htslib.header, htslib.record, &own));
                ks_free(&own);
            }
        },
        prepare);
    ks_free(&text);
    state.counters["line_bytes"] = static_cast<double>(bytes);
}

void BM_SamLineAgainstHtslib(benchmark::State& state) {
    sam_line_against_htslib(state, HtslibBuffer::reused, bench_support::NoPreparation{});
}
BENCHMARK(BM_SamLineAgainstHtslib);

// The same after the heap has given every free page back, as in a program that has just freed
// its memory: a call that needs large temporaries pays for fresh pages here. Against htslib's
// reused buffer our call also pays for the pages of the line it returns; against a new buffer per
// call both pay for the line's pages and the rest is the cost of our temporaries.
void BM_SamLineAgainstHtslibOnTrimmedHeap(benchmark::State& state) {
    sam_line_against_htslib(state, HtslibBuffer::reused, [] { malloc_trim(0); });
}
BENCHMARK(BM_SamLineAgainstHtslibOnTrimmedHeap);

void BM_SamLineAgainstHtslibNewBufferOnTrimmedHeap(benchmark::State& state) {
    sam_line_against_htslib(state, HtslibBuffer::new_per_call, [] { malloc_trim(0); });
}
BENCHMARK(BM_SamLineAgainstHtslibNewBufferOnTrimmedHeap);

}  // namespace
