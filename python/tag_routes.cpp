/*
 * Keeps the passes of a read tag on one client while the tag is in the table: `route` picks the
 * client and counts a pass in, `passed` counts it out, and `collected` gives a tag another chance
 * to leave. Picks and drops run under m_mutex, so a tag cannot change hands between its lookup and
 * its count. `passed` must get the same tags that were routed, duplicates included, or the counts
 * do not return to zero.
 */
#include "python/tag_routes.h"

#include <algorithm>
#include <iterator>

namespace pyrelay {

TagRoutes::TagRoutes(const std::vector<std::unique_ptr<apps::SeqRelay>>& clients) : m_clients(clients) {}

// Round robin: three clients give 0, 1, 2, 0. There must be at least one client, as the remainder
// divides by their number.
size_t TagRoutes::take_next_client() {
    const size_t client = m_next_client;
    m_next_client = (m_next_client + 1) % m_clients.size();
    return client;
}

size_t TagRoutes::route(uint64_t read_tag) {
    if (m_clients.size() == 1) {
        return 0;
    }
    const std::lock_guard lock(m_mutex);
    auto [entry, added] = m_tags.try_emplace(read_tag);
    if (added) {
        entry->second.client = take_next_client();
    }
    ++entry->second.passes;
    const size_t client = entry->second.client;
    // The new entry already counts its pass here, so the sweep cannot drop it.
    if (added) {
        sweep_if_grown();
    }
    return client;
}

std::optional<size_t> TagRoutes::route(std::span<const uint64_t> read_tags, uint64_t& in_use) {
    if (m_clients.size() == 1) {
        return 0;
    }
    const std::lock_guard lock(m_mutex);
    // The client of the tags in the table; `none` while there are none.
    const size_t none = m_clients.size();
    size_t client = none;
    bool several = false;
    for (const uint64_t tag : read_tags) {
        if (const auto entry = m_tags.find(tag); entry != m_tags.end()) {
            several = several || (client != none && client != entry->second.client);
            client = entry->second.client;
        }
    }
    if (several) {
        // An entry whose tag has come free meanwhile must not refuse the list: its client is asked.
        client = none;
        for (const uint64_t tag : read_tags) {
            const auto entry = m_tags.find(tag);
            if (entry == m_tags.end()) {
                continue;
            }
            // Read first, since drop_if_free may erase the entry.
            const size_t owner = entry->second.client;
            if (drop_if_free(entry)) {
                continue;
            }
            if (client == none) {
                client = owner;
                in_use = tag;
            } else if (client != owner) {
                return std::nullopt;
            }
        }
    }
    const size_t chosen = client != none ? client : take_next_client();
    for (const uint64_t tag : read_tags) {
        // A tag listed twice counts two passes, which `passed` takes off one by one.
        auto& entry = m_tags.try_emplace(tag, Entry{chosen, 0}).first->second;
        ++entry.passes;
    }
    sweep_if_grown();
    return chosen;
}

void TagRoutes::passed(std::span<const uint64_t> read_tags) {
    if (m_clients.size() == 1) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    for (const uint64_t tag : read_tags) {
        if (const auto entry = m_tags.find(tag); entry != m_tags.end() && --entry->second.passes == 0) {
            (void)drop_if_free(entry);
        }
    }
}

void TagRoutes::collected(std::span<const std::vector<apps::Read>> groups) {
    if (m_clients.size() == 1 || groups.empty()) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    for (const auto& group : groups) {
        // A part of a split read may still be on its way: the client knows.
        if (const auto entry = m_tags.find(group.front().get_read_tag()); entry != m_tags.end()) {
            (void)drop_if_free(entry);
        }
    }
}

void TagRoutes::sweep_if_grown() {
    // The first sweep comes at 128 entries; if 100 stay, the next comes at 200; if 10 stay, the
    // floor makes it 128 again.
    if (m_tags.size() < 2 * m_swept_size) {
        return;
    }
    for (auto entry = m_tags.begin(); entry != m_tags.end();) {
        // Taken before the drop, because erasing invalidates the entry's own iterator but no
        // other.
        const auto next = std::next(entry);
        (void)drop_if_free(entry);
        entry = next;
    }
    m_swept_size = std::max(m_tags.size(), SWEEP_FLOOR);
}

bool TagRoutes::drop_if_free(Table::iterator entry) {
    // A routed pass may not have reached its client yet, so the client's answer would come too
    // early.
    if (entry->second.passes > 0) {
        return false;
    }
    if (m_clients[entry->second.client]->read_tag_in_use(entry->first)) {
        return false;
    }
    m_tags.erase(entry);
    return true;
}

}  // namespace pyrelay
