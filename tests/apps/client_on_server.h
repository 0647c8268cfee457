#pragma once
// Test helpers for the exported client: a test basecall server with one client of it, reads the
// client accepts, and the client's section of the internal-state report.

#include "apps/seq_relay.h"
#include "ipc_tools/server_fixture.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Replies are expected within this; it is only waited out when a test goes wrong.
constexpr uint32_t QUERY_TIMEOUT_MS = 1000;

// A server in a directory of its own and a client of it for `config`; the client goes first.
class ClientOnServer {
public:
    explicit ClientOnServer(test_server::ServerOptions options = {}, const std::string& config = "cfg_dna_fast",
                            bool warn_on_invalid_reads = false)
        : fixture(std::move(options)), client(fixture.endpoint(), config, "", warn_on_invalid_reads) {}

    std::vector<test_server::RequestRecord> requests_of(ipc_tools::MessageType type) {
        auto records = fixture.server().requests();
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [type](const auto& record) { return record.type != type; }),
                      records.end());
        return records;
    }

    // The connection string of every CONNECT so far.
    std::vector<std::string> connection_strings() {
        std::vector<std::string> texts;
        for (const auto& record : requests_of(ipc_tools::CONNECT)) {
            texts.push_back(record.text);
        }
        return texts;
    }

    ServerFixture fixture;
    apps::SeqRelay client;
};

// A read the client accepts: `samples` samples counting up from 0 and every key the read check
// asks for.
inline apps::Read valid_read(uint64_t tag, size_t samples) {
    apps::Read read;
    read.set_readholder(test_server::make_raw_read(tag, samples));
    read.get_metadata().insert<uint64_t>("start_time", 1000 * tag);
    return read;
}

inline std::vector<uint64_t> tags_of(const std::vector<apps::Read>& reads) {
    std::vector<uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.get_read_tag());
    }
    return tags;
}

inline size_t samples_of(const apps::Read& read) {
    const auto& datasets = read.get_datasets();
    const auto raw = datasets.find(dataset::raw_data);
    return raw == datasets.end() ? 0 : raw->second.count;
}

// The client's own section of the internal-state report, with the client the only one alive.
inline rapidjson::Document client_report(const apps::SeqRelay& client) {
    rapidjson::Document document;
    document.Parse(client.get_internal_state().c_str());
    EXPECT_TRUE(document.IsObject() && document.HasMember("SeqRelay")) << client.get_internal_state();
    rapidjson::Document section;
    if (document.IsObject() && document.HasMember("SeqRelay")) {
        section.CopyFrom(document["SeqRelay"], section.GetAllocator());
    }
    return section;
}

}  // namespace test_support
