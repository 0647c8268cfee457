/*
 * Asks a server one-off questions by address, with no client object: its information, its internal
 * state, its statistics and its barcode kits. Each question has three overloads that forward to
 * the next longer one, and the longest does the work inside run_query. There the body calls the
 * server proxy, which reports trouble by throwing, and run_query turns that into a result code and
 * a reason. The bodies write to the caller's output only after the proxy has answered, so a query
 * that throws there leaves it as it was. No state is kept between calls.
 */
#include "apps/server_query.h"

#include "apps/barcode_kit_definition_impl.h"
#include "apps/query_result.h"
#include "common/logger.h"
#include "common/trace.h"
#include "seq_relay/connection_protocol.h"
#include "seq_relay/server_proxy.h"

#include <stdexcept>
#include <utility>

namespace apps::server_query {

// Names the queries' trace domain.
struct Trace {};

namespace {

using Tracing = common::diagnostics::tracing::TraceDomainHelper<Trace>;
namespace proxy = seq_relay::server_proxy;

// Traces the query and turns whatever `body` throws into the result. The text of a failure that
// the result does not explain (failed: an unusable address, a state document without its
// information) is logged as a warning, since it has no other way to the caller; the transport
// results speak for themselves, and their texts are dropped.
template <typename Body>
Result run_query(const char* name, const std::string& address, uint32_t timeout_ms, std::string& reason, Body&& body) {
    auto trace = Tracing::create_trace(name);
    trace.message("address: " + address);
    trace.message("timeout: " + std::to_string(timeout_ms));
    std::string error;
    // The body has no result of its own: returning normally means success, and leaving by an
    // exception is the only way to report anything else. The second callback catches the
    // exception's text in a local, so the caller's reason is not touched yet.
    const Result result = get_result(
            [&body] {
                body();
                return Result::success;
            },
            [&error](std::string text) { error = std::move(text); });
    if (result == Result::failed) {
        // Logged before the text is moved into reason below, which would leave nothing dependable
        // to print.
        SR_LOG_AS(::common::logging::warning, ::common::logging::attributes::SeverityLevel::warning, name) << error;
    }
    // On success reason keeps whatever the caller had in it. On any other result it is
    // overwritten, also for the results that are not logged here.
    if (result != Result::success) {
        reason = std::move(error);
    }
    return result;
}

}  // namespace

// Passes a default-constructed give-up check on to the next overload.
Result get_server_information(std::string& out, std::string address, uint32_t timeout_ms) {
    return get_server_information(out, std::move(address), timeout_ms, {});
}

Result get_server_internal_state(std::string& out, std::string address, uint32_t timeout_ms) {
    return get_server_internal_state(out, std::move(address), timeout_ms, {});
}

Result get_server_statistics(ServerStatistics& out, std::string address, uint32_t timeout_ms) {
    return get_server_statistics(out, std::move(address), timeout_ms, {});
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& out, std::string address, uint32_t timeout_ms) {
    return get_barcode_kits(out, std::move(address), timeout_ms, {});
}

Result get_server_information(std::string& out, std::string address, uint32_t timeout_ms,
                              const GiveUpCheck& give_up) {
    // A spare that is dropped on return: callers of this overload learn the result code only,
    // though run_query still logs the text of a failed query.
    std::string reason;
    return get_server_information(out, std::move(address), timeout_ms, give_up, reason);
}

Result get_server_internal_state(std::string& out, std::string address, uint32_t timeout_ms,
                                 const GiveUpCheck& give_up) {
    std::string reason;
    return get_server_internal_state(out, std::move(address), timeout_ms, give_up, reason);
}

Result get_server_statistics(ServerStatistics& out, std::string address, uint32_t timeout_ms,
                             const GiveUpCheck& give_up) {
    std::string reason;
    return get_server_statistics(out, std::move(address), timeout_ms, give_up, reason);
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& out, std::string address, uint32_t timeout_ms,
                        const GiveUpCheck& give_up) {
    std::string reason;
    return get_barcode_kits(out, std::move(address), timeout_ms, give_up, reason);
}

// Fetches the whole internal state and extracts the information from it, so it costs the same
// request as get_server_internal_state. The address is not moved here, since both run_query's
// trace and the body read it.
Result get_server_information(std::string& out, std::string address, uint32_t timeout_ms,
                              const GiveUpCheck& give_up, std::string& reason) {
    return run_query("get_server_information", address, timeout_ms, reason, [&] {
        std::string information;
        if (!seq_relay::parse_info_from_full_server_state(
                    proxy::get_server_internal_state(address, timeout_ms, give_up), information)) {
            // The parser answers with false rather than an exception, so it is converted into one
            // here; otherwise the body would end normally and count as success.
            throw std::runtime_error("ServerInformation field not found in internal state json.");
        }
        out = std::move(information);
    });
}

Result get_server_internal_state(std::string& out, std::string address, uint32_t timeout_ms,
                                 const GiveUpCheck& give_up, std::string& reason) {
    // The assignment runs only once the proxy has returned, so a throwing call leaves out
    // unchanged.
    return run_query("get_server_internal_state", address, timeout_ms, reason,
                     [&] { out = proxy::get_server_internal_state(address, timeout_ms, give_up); });
}

Result get_server_statistics(ServerStatistics& out, std::string address, uint32_t timeout_ms,
                             const GiveUpCheck& give_up, std::string& reason) {
    return run_query("get_server_statistics", address, timeout_ms, reason, [&] {
        const proxy::Statistics statistics = proxy::get_server_statistics(address, timeout_ms, give_up);
        // Room first: the only step that can fail comes before out changes.
        out.client_statistics.reserve(out.client_statistics.size() + statistics.clients.size());
        // The four totals replace what out held, unlike the client entries below, which are added
        // to it.
        out.lifetime_reads_in = statistics.lifetime_reads_in;
        out.lifetime_reads_out = statistics.lifetime_reads_out;
        out.period_reads_in = statistics.period_reads_in;
        out.period_reads_out = statistics.period_reads_out;
        for (const auto& client : statistics.clients) {
            // Appends without clearing: with 2 entries already in out and 3 clients reported, out
            // ends with 5, the old ones first. A caller reusing one object must clear the list
            // itself to see only the latest answer.
            out.client_statistics.push_back({client.input_read_count, client.output_read_count});
        }
    });
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& out, std::string address, uint32_t timeout_ms,
                        const GiveUpCheck& give_up, std::string& reason) {
    return run_query("get_barcode_kits", address, timeout_ms, reason, [&] {
        const std::vector<proxy::BarcodeKit> kits = proxy::get_barcode_kits(address, timeout_ms, give_up);
        // Converted into a local list first, so that a throw halfway through the kits leaves no
        // partial set in out.
        std::vector<BarcodeKitDefinition> definitions;
        definitions.reserve(kits.size());
        for (const auto& kit : kits) {
            definitions.push_back(create_barcode_kit_definition(kit));
        }
        // Room first: appending copies that cannot throw once it is there.
        out.reserve(out.size() + definitions.size());
        // Existing definitions stay in front: 1 in out and 4 kits from the server make 5.
        // Duplicates are not looked for, so asking twice with the same vector lists the kits
        // twice.
        out.insert(out.end(), definitions.begin(), definitions.end());
    });
}

}  // namespace apps::server_query
