#pragma once
// TagRoutes: which of a SeqRelayPy's clients each read tag in flight belongs to, so that a tag in
// use in one client is refused whichever client the rotation would pick. A pass of a tag in the
// table goes to that tag's client, whose own check refuses the tag while it is in use; a new tag
// takes the rotation. A tag leaves the table once no pass of it is under way and its client no
// longer holds it (SeqRelay::read_tag_in_use), asked when a pass of it ends and when its read is
// collected. A hold can also end unseen (a split read's main read collected, then its
// connection ends with a part still coming): such entries go at the next sweep of the whole
// table, which comes whenever it has doubled since the last one. So the table never grows past
// twice what the last sweep left (tags then in flight) or twice SWEEP_FLOOR, and a sweep costs
// one question per entry: about two for every entry added. With one client, whose own check
// covers everything, it keeps no table.
//
// Threads: any thread may call any member, without the interpreter lock (members ask clients,
// which may wait on their locks). One mutex guards the table and the rotation; it is held while a
// client is asked about a tag, never while a read is passed or collected.
//
// Ownership: it refers to the clients of its SeqRelayPy, which outlive it.

#include "apps/read.h"
#include "apps/seq_relay.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace pyrelay {

class TagRoutes {
public:
    // No sweep while the table is smaller than twice this.
    static constexpr size_t SWEEP_FLOOR = 64;

    explicit TagRoutes(const std::vector<std::unique_ptr<apps::SeqRelay>>& clients);

    // The client that takes a pass of the tag; the pass is under way until `passed`.
    [[nodiscard]] size_t route(uint64_t read_tag);
    // The client that takes a pass of the list: the one holding its tags in use, or else the
    // rotation's; the pass is under way until `passed`. Nothing, routing nothing, when its tags
    // in use belong to two clients: `in_use` then receives the first of them in list order.
    [[nodiscard]] std::optional<size_t> route(std::span<const uint64_t> read_tags, uint64_t& in_use);
    // The pass routed for these tags has ended, whatever its result.
    void passed(std::span<const uint64_t> read_tags);
    // These groups of completed reads have been handed over.
    void collected(std::span<const std::vector<apps::Read>> groups);

private:
    struct Entry {
        size_t client = 0;
        // Passes routed and not yet ended.
        size_t passes = 0;
    };
    using Table = std::unordered_map<uint64_t, Entry>;

    // Drops the entry unless a pass of its tag is under way or its client holds the tag; true
    // when dropped. m_mutex is held.
    [[nodiscard]] bool drop_if_free(Table::iterator entry);
    // The rotation's client; the rotation moves on. m_mutex is held.
    [[nodiscard]] size_t take_next_client();
    // Drops every entry drop_if_free would once the table has doubled since the last sweep.
    // m_mutex is held.
    void sweep_if_grown();

    const std::vector<std::unique_ptr<apps::SeqRelay>>& m_clients;
    std::mutex m_mutex;
    Table m_tags;
    // Entries left by the last sweep, but at least SWEEP_FLOOR.
    size_t m_swept_size = SWEEP_FLOOR;
    size_t m_next_client = 0;
};

}  // namespace pyrelay
