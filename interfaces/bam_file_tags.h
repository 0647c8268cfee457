#pragma once
// Prefixes ("tag:type:") of the read tags that the SAM line of a called read carries. Built by
// static initialisation, read-only afterwards, so any thread may use them.

#include <string>

namespace interfaces::bam_file_tags {

extern const std::string QSCORE_TAG;
extern const std::string MUX_TAG;
extern const std::string CHANNEL_TAG;
extern const std::string READ_NUMBER_TAG;
extern const std::string READ_START_TIME_TAG;
extern const std::string SIGSTORE_FILE_TAG;
extern const std::string NUM_SAMPLES_TAG;
extern const std::string TRIMMED_SAMPLES_TAG;
extern const std::string SCALING_MEDIAN_TAG;
extern const std::string SCALING_DISPERSION_TAG;
extern const std::string SCALING_VERSION_TAG;
extern const std::string DURATION_SECONDS_TAG;
extern const std::string POLY_TAIL_LENGTH_TAG;
extern const std::string PARENT_READ_TAG;
extern const std::string DUPLEX_TAG;

}  // namespace interfaces::bam_file_tags
