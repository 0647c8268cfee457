/*
 * Matches completed parts against issued sub tags. Tags are handed out as a running count, parts
 * are checked against it on arrival, and the whole set is released when both numbers agree.
 */
#include "interfaces/read_coordinator.h"

#include "common/contract.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace interfaces {

ReadCoordinator::ReadCoordinator(uint64_t read_tag) : m_read_tag(read_tag) {}

uint64_t ReadCoordinator::add_sub_tag() {
    std::lock_guard lock(m_mutex);
    return num_tags++;
}

// Comparing counts is enough because complete_read admits only issued tags and each once. The tag
// count survives a collection, so the next call returns false until parts arrive again.
bool ReadCoordinator::get_all_reads(ReadList& reads) {
    std::lock_guard lock(m_mutex);
    if (completed_reads.size() != num_tags) {
        return false;
    }
    reads.clear();
    reads.swap(completed_reads);
    return true;
}

// All checks come before the move at the end, since display_tag and the duplicate search still
// read the part.
void ReadCoordinator::complete_read(ReadHolder read) {
    std::lock_guard lock(m_mutex);
    const auto display_tag = [&read] {
        return ReadHolder::get_display_tag({read.read_tag, read.sub_tag});
    };
    if (m_read_tag != read.read_tag) {
        // Reported where the coordinator's checks have always been reported from.
        common::contract::detail::contract_failed(
            "m_read_tag == read.read_tag",
            "Tried to complete read on the wrong coordinator: " + std::to_string(m_read_tag) +
                " vs " + display_tag(),
            "interfaces/read_holder", 341);
    }
    // Valid tags run from 0, the parent, to num_tags - 1.
    if (read.sub_tag >= num_tags) {
        throw std::runtime_error("Tried to completed unexpected sub_tag: " + display_tag() +
                                 ", #tags=" + std::to_string(num_tags));
    }
    const bool duplicate =
        std::any_of(completed_reads.begin(), completed_reads.end(),
                    [&read](const ReadHolder& done) { return done.sub_tag == read.sub_tag; });
    if (duplicate) {
        throw std::runtime_error("Tried to completed read twice: " + display_tag());
    }
    completed_reads.push_back(std::move(read));
}

}  // namespace interfaces
