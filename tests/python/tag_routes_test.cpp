#include "python/tag_routes.h"

#include "apps/client_on_server.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pyrelay {
namespace {

using apps::PassReadResult;
using apps::Result;
using apps::SeqRelay;

// An entry whose hold ended without the table seeing it goes at the next sweep, while entries
// whose tags are held or have a pass under way stay with their clients.
TEST(TagRoutes, SweepDropsEntriesWhoseHoldEndedUnseen) {
    test_server::ServerOptions options;
    // Reads stay with the clients until they are stopped.
    options.hold_results_until_no_more_data = true;
    test_support::ServerFixture fixture(options);
    std::vector<std::unique_ptr<SeqRelay>> clients;
    for (int index = 0; index < 2; ++index) {
        clients.push_back(std::make_unique<SeqRelay>(fixture.endpoint(), "cfg_dna_fast", "", false));
        ASSERT_EQ(clients.back()->connect(), Result::success);
    }
    TagRoutes routes(clients);

    // Tag 1 goes to client 0 and tag 2 to client 1, which both hold them past their passes.
    for (const uint64_t tag : {1, 2}) {
        const size_t client = routes.route(tag);
        ASSERT_EQ(client, tag - 1);
        apps::Read read = test_support::valid_read(tag, 1000);
        ASSERT_EQ(clients[client]->pass_read(read, 0), PassReadResult::success);
        routes.passed(std::array{tag});
    }
    // Tag 1's hold ends out of the table's sight: its connection ends and the read is collected
    // from the client itself.
    ASSERT_EQ(clients[0]->disconnect(), Result::success);
    std::vector<std::vector<apps::Read>> collected;
    clients[0]->get_completed_reads(collected);
    ASSERT_EQ(collected.size(), 1U);
    ASSERT_FALSE(clients[0]->read_tag_in_use(1));

    // Passes under way fill the table past twice the floor, so it is swept once. The rotation
    // goes on from client 0, and an odd count leaves it at client 1.
    const uint64_t under_way = 2 * TagRoutes::SWEEP_FLOOR - 1;
    for (uint64_t index = 0; index < under_way; ++index) {
        ASSERT_EQ(routes.route(1000 + index), index % 2);
    }
    // Swept, tag 1 takes the rotation; kept, it would go back to client 0.
    EXPECT_EQ(routes.route(1), 1U);
    // Kept: the tag client 1 holds, and the passes under way.
    EXPECT_EQ(routes.route(2), 1U);
    EXPECT_EQ(routes.route(1000), 0U);
    EXPECT_EQ(routes.route(1001), 1U);
}

}  // namespace
}  // namespace pyrelay
