/*
 * Answers Python's questions to a server at a given address without needing a connected client
 * object. Each query first passes its address through refuse_nul, then runs the library call in
 * without_lock, which fills plain C++ values while other Python threads may run. Python objects
 * are built from those values only once the interpreter lock is held again, and go back as a pair
 * of value and result code. The two version functions take no address and return a bare tuple.
 */
#include "python/server_queries.h"

#include "apps/seq_relay.h"
#include "apps/server_query.h"
#include "python/checked_cast.h"
#include "python/interrupt_watch.h"
#include "python/released_lock.h"
#include "python/runtime_warning.h"

#include <vector>

namespace py = pybind11;

namespace pyrelay {

namespace {

using apps::Result;

// Runs the query without the interpreter lock, answering Ctrl-C while the server is awaited. A
// failure the code does not explain (an unusable address, say) comes with a RuntimeWarning.
template <typename Query>
Result without_lock(const char* name, Query query) {
    InterruptWatch watch;
    Result result = Result::failed;
    std::string reason;
    {
        // The inner block bounds the release: the lock must be held again before the lines below
        // it, which raise Python exceptions and issue warnings. The query must therefore not touch
        // Python objects.
        const ReleasedLock released;
        result = query(watch.check(), reason);
    }
    // Comes before the result is looked at, so an interrupted query raises and neither warns nor
    // returns its code.
    watch.raise_if_interrupted();
    // Other unsuccessful codes reach the caller without a warning, as the code itself is the
    // explanation.
    if (result == Result::failed) {
        warn(std::string(name) + ": " + reason);
    }
    return result;
}

// Most significant part first, so Python's tuple comparison orders versions correctly: (1, 10, 0)
// is greater than (1, 9, 5).
py::tuple version_tuple(const apps::VersionTag& version) {
    return py::make_tuple(version.major, version.minor, version.patch);
}

}  // namespace

py::tuple get_barcode_kits(const std::string& address, uint32_t timeout_ms) {
    refuse_nul(address, "address");
    std::vector<apps::server_query::BarcodeKitDefinition> kits;
    const Result result =
        without_lock("get_barcode_kits", [&](const auto& give_up, std::string& reason) {
            return apps::server_query::get_barcode_kits(kits, address, timeout_ms, give_up, reason);
        });
    // Whatever the query had put in kits is dropped here, so the caller gets None and never a
    // partial list.
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::list list;
    for (const auto& kit : kits) {
        py::dict entry;
        entry["kit_name"] = py::str(kit.kit_name());
        entry["first_index"] = kit.first_index();
        entry["last_index"] = kit.last_index();
        entry["is_both_ends"] = kit.is_both_ends();
        list.append(std::move(entry));
    }
    return py::make_tuple(std::move(list), result);
}

py::tuple get_server_stats(const std::string& address, uint32_t timeout_ms) {
    refuse_nul(address, "address");
    apps::server_query::ServerStatistics statistics;
    const Result result =
        without_lock("get_server_stats", [&](const auto& give_up, std::string& reason) {
            return apps::server_query::get_server_statistics(statistics, address, timeout_ms, give_up, reason);
        });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::dict stats;
    stats["lifetime_reads_in"] = statistics.lifetime_reads_in;
    stats["lifetime_reads_out"] = statistics.lifetime_reads_out;
    stats["period_reads_in"] = statistics.period_reads_in;
    stats["period_reads_out"] = statistics.period_reads_out;
    py::list clients;
    for (const auto& client : statistics.client_statistics) {
        py::dict entry;
        entry["input_read_count"] = client.input_read_count;
        entry["output_read_count"] = client.output_read_count;
        clients.append(std::move(entry));
    }
    // Set even when no client was reported, so on success the key is present, with an empty list.
    stats["client_statistics"] = std::move(clients);
    return py::make_tuple(std::move(stats), result);
}

py::tuple get_server_information(const std::string& address, uint32_t timeout_ms) {
    refuse_nul(address, "address");
    // Returned whatever the result, unless the query replaces it: this function gives a string
    // where the other queries give None on failure.
    std::string text = "No information available";
    const Result result =
        without_lock("get_server_information", [&](const auto& give_up, std::string& reason) {
            return apps::server_query::get_server_information(text, address, timeout_ms, give_up, reason);
        });
    return py::make_tuple(py::str(text), result);
}

py::tuple get_server_internal_state(const std::string& address, uint32_t timeout_ms) {
    refuse_nul(address, "address");
    std::string text;
    const Result result =
        without_lock("get_server_internal_state", [&](const auto& give_up, std::string& reason) {
            return apps::server_query::get_server_internal_state(text, address, timeout_ms, give_up, reason);
        });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    return py::make_tuple(py::str(text), result);
}

py::tuple get_software_version() { return version_tuple(apps::SeqRelay::get_software_version()); }

py::tuple get_protocol_version() { return version_tuple(apps::SeqRelay::get_protocol_version()); }

}  // namespace pyrelay
