#pragma once
// ReadCoordinator: shared by a read and its clones and parts. It hands out their sub tags and
// collects the completed parts, giving them back together once every issued sub tag has one.
// Every operation holds the coordinator's mutex, so any thread may call any of them. Lives behind
// a std::shared_ptr; owns the completed parts until they are collected.

#include "interfaces/read_holder.h"

#include <cstdint>
#include <mutex>

namespace interfaces {

class ReadCoordinator {
public:
    // Counts the parent read as sub tag 0.
    explicit ReadCoordinator(uint64_t read_tag);
    ReadCoordinator(const ReadCoordinator&) = delete;
    ReadCoordinator& operator=(const ReadCoordinator&) = delete;

    // The next sub tag: 1 on a new coordinator.
    uint64_t add_sub_tag();

    // When every issued sub tag has a completed part, replaces `reads` with all of them in the
    // order they were completed and returns true; otherwise changes nothing.
    bool get_all_reads(ReadList& reads);

    // Stores one part. A read of another read tag is a contract violation; an unknown or
    // already completed sub tag throws std::runtime_error.
    void complete_read(ReadHolder read);

private:
    std::mutex m_mutex;
    uint64_t num_tags = 1;
    ReadList completed_reads;
    uint64_t m_read_tag;
};

}  // namespace interfaces
