/*
 * Walks the groups and their reads in order, building a dictionary for each read, adding its SAM
 * text where wanted, and gathering problems as plain strings on the way. Failures are caught per
 * read and worded by current_error_text, except common::ThreadExit, which passes through and ends
 * the whole conversion. The strings become Python warnings in a last pass, after the conversion
 * loop.
 */
#include "python/completed_reads.h"

#include "common/thread_exit.h"
#include "python/read_conversions.h"
#include "python/runtime_warning.h"

#include <exception>
#include <string>

namespace py = pybind11;

namespace pyrelay {

namespace {

std::string tags_of(const apps::Read& read) {
    return "read tag " + std::to_string(read.get_read_tag()) + ", sub tag " + std::to_string(read.get_sub_tag());
}

constexpr const char* SAM_RECORD_KEY = "alignment_sam_record";

bool wants_sam_record(const apps::Read& read) {
    return read.has_alignment_data() || read.get_datasets().contains(dataset::base_mod_probs);
}

// The SAM lines of the read joined with "\n"; the BED lines are not used.
py::str sam_record_of(const apps::Read& read, UndecodedTexts& undecoded) {
    std::string text;
    for (const auto& line : read.extract_sam_and_bed_lines(SAM_MODBASE_THRESHOLD_PERCENT)) {
        // The separator goes in only once there is text, so "a" and "b" give "a\nb" with no
        // newline at the end.
        if (!text.empty()) {
            text += '\n';
        }
        text += line.sam_line;
    }
    return text_to_str(text, SAM_RECORD_KEY, &undecoded);
}

// The text of the exception being handled.
std::string current_error_text() {
    // Rethrows to learn the type, so call it only inside a catch block; with no exception being
    // handled, the bare throw ends the program.
    try {
        throw;
    } catch (const py::error_already_set& error) {
        return error.what();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// The reads have already left the clients: a warning filter that turns the warning into an
// error must not cost them, so its exception goes to sys.unraisablehook and the list is returned.
void warn_without_raising(const std::string& message) {
    if (!issue_runtime_warning(message)) {
        // Reports and clears the pending exception, so the next warning starts without one.
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace

py::list completed_reads_to_list(const std::vector<std::vector<apps::Read>>& groups) {
    py::list result;
    std::vector<std::string> warnings;
    for (const auto& group : groups) {
        py::list reads;
        for (const auto& read : group) {
            py::dict converted;
            UndecodedTexts undecoded;
            try {
                converted = read_to_dict(read, &undecoded);
            } catch (const common::ThreadExit&) {
                throw;
            } catch (...) {
                warnings.push_back("Completed read (" + tags_of(read) + ") left out: " + current_error_text());
                continue;
            }
            if (wants_sam_record(read)) {
                try {
                    // The cast yields another reference to the same dictionary, so the entry lands
                    // in the read's own metadata; it is set only after the text has been made.
                    converted["metadata"].cast<py::dict>()[SAM_RECORD_KEY] = sam_record_of(read, undecoded);
                } catch (const common::ThreadExit&) {
                    throw;
                } catch (...) {
                    warnings.push_back("Completed read (" + tags_of(read) + ") returned without its SAM record: " +
                                       current_error_text());
                }
            }
            for (const auto& key : undecoded) {
                warnings.push_back("Completed read (" + tags_of(read) + "): the text of '" + key +
                                   "' is not UTF-8; decoded with surrogateescape");
            }
            reads.append(std::move(converted));
        }
        // A group left with no reads adds no list: groups giving 2, 0 and 1 reads return two
        // lists, so positions need not match the input.
        if (!reads.empty()) {
            result.append(std::move(reads));
        }
    }
    for (const auto& warning : warnings) {
        warn_without_raising(warning);
    }
    return result;
}

}  // namespace pyrelay
