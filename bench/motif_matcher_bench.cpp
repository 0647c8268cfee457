// MotifMatcher against the std::regex search it replaces, on a 10 kb read and a 3-letter motif.
#include "bam/motif_matcher.h"

#include "tests/bam/regex_motif_reference.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string random_sequence(size_t length) {
    // The fixed seed yields the same bases on every run, so results from separate runs stay
    // comparable.
    std::mt19937 random(7);
    const char bases[] = "ACGT";
    std::string sequence(length, 'A');
    // The array also holds a terminating null at index 4; the remainder stays within 0 to 3, so it
    // is never picked.
    for (auto& base : sequence) base = bases[random() % 4];
    return sequence;
}

const std::string SEQUENCE = random_sequence(10'000);
constexpr const char* MOTIF = "CWG";

void BM_MotifMatcher(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the loop, so construction is timed with the search, as in the regex
        // benchmark below; moving only one out would skew the comparison.
        const brim::bam::MotifMatcher matcher(MOTIF, 0);
        benchmark::DoNotOptimize(matcher.get_motif_hits(SEQUENCE));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SEQUENCE.size()));
}
BENCHMARK(BM_MotifMatcher);

void BM_RegexReference(benchmark::State& state) {
    for (auto _ : state) {
        const test_support::RegexMotifReference reference(MOTIF, 0);
        benchmark::DoNotOptimize(reference.hits(SEQUENCE));
    }
    // One base is one byte, so each iteration counts 10,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SEQUENCE.size()));
}
BENCHMARK(BM_RegexReference);

}  // namespace
