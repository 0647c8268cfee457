/*
 * Forwards the public client interface to the implementation object it owns, so that users of the
 * header need nothing of the engine behind it. Overloads without a reason or a give-up check
 * supply a throwaway string or an empty check and so share one path with the full ones.
 * Construction and the passing of reads do more: the constructor prepares logging and tracing
 * first, and the read calls trace their outcome. Passing a list also moves the records out of the
 * caller's objects and back again.
 */
#include "apps/seq_relay.h"

#include "apps/library_versions.h"
#include "apps/seq_relay_impl.h"
#include "common/logger_utils.h"
#include "interfaces/read_holder.h"

#include <gsl/util>

#include <utility>

namespace apps {

namespace {

using Tracing = common::diagnostics::tracing::TraceDomainHelper<SeqRelayImpl>;

}  // namespace

SeqRelay::SeqRelay(std::string address, std::string config, std::string trace_folder, bool warn_on_invalid_reads) {
    // Logging and the trace folder come before the implementation, whose constructor already opens
    // a trace.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // The folder is a setting of the whole process, not of this client; an empty one leaves it as
    // an earlier client may have set it.
    if (!trace_folder.empty()) {
        SeqRelayImpl::use_trace_output_folder(std::move(trace_folder));
    }
    m_impl = std::make_unique<SeqRelayImpl>(std::move(address), std::move(config), warn_on_invalid_reads);
}

// Defaulted here, where SeqRelayImpl is a complete type: the unique_ptr could not delete it in the
// header, where it is only declared.
SeqRelay::~SeqRelay() = default;

Result SeqRelay::set_params(const brim::data_wrappers::v2::Metadata& params) {
    std::string reason;
    return m_impl->set_params(params, reason);
}

Result SeqRelay::set_params(const brim::data_wrappers::v2::Metadata& params, std::string& reason) {
    return m_impl->set_params(params, reason);
}

Result SeqRelay::set_priority(Read::Priority priority) {
    std::string reason;
    return m_impl->set_priority(priority, reason);
}

Result SeqRelay::set_priority(Read::Priority priority, std::string& reason) {
    return m_impl->set_priority(priority, reason);
}

Result SeqRelay::set_callback_function(ThreadStartCallback callback) {
    return m_impl->set_callback_function(callback);
}

Result SeqRelay::set_state_change_handler(StateChangeHandler handler) {
    return m_impl->set_state_change_handler(std::move(handler));
}

Result SeqRelay::connect() {
    std::string reason;
    return m_impl->connect({}, reason);
}

Result SeqRelay::connect(const GiveUpCheck& give_up) {
    std::string reason;
    return m_impl->connect(give_up, reason);
}

Result SeqRelay::connect(const GiveUpCheck& give_up, std::string& reason) { return m_impl->connect(give_up, reason); }

Result SeqRelay::disconnect() { return m_impl->disconnect({}); }

Result SeqRelay::disconnect(const GiveUpCheck& give_up) { return m_impl->disconnect(give_up); }

Result SeqRelay::finish(uint64_t timeout_s) {
    std::string reason;
    return m_impl->finish(timeout_s, {}, reason);
}

Result SeqRelay::finish(uint64_t timeout_s, const GiveUpCheck& give_up) {
    std::string reason;
    return m_impl->finish(timeout_s, give_up, reason);
}

Result SeqRelay::finish(uint64_t timeout_s, const GiveUpCheck& give_up, std::string& reason) {
    return m_impl->finish(timeout_s, give_up, reason);
}

void SeqRelay::no_more_data() { m_impl->no_more_data(); }

PassReadResult SeqRelay::pass_read(Read& read, uint32_t timeout_ms) {
    std::string reason;
    return pass_read(read, timeout_ms, reason);
}

PassReadResult SeqRelay::pass_read(Read& read, uint32_t timeout_ms, std::string& reason) {
    auto trace = Tracing::create_hftrace("pass_read");
    // The implementation works on the record inside the caller's Read, so a refused read is still
    // in place when this returns.
    const PassReadResult result = m_impl->pass_read(read.get_readholder(), timeout_ms, reason);
    trace.message([result] { return to_string(result); });
    return result;
}

PassReadResult SeqRelay::pass_reads(std::vector<Read>& reads, uint32_t timeout_ms) {
    std::string reason;
    return pass_reads(reads, timeout_ms, reason);
}

PassReadResult SeqRelay::pass_reads(std::vector<Read>& reads, uint32_t timeout_ms, std::string& reason) {
    auto trace = Tracing::create_hftrace("pass_reads");
    // Declared, like call_returned, before give_back: locals are destroyed in reverse order, so
    // the clean-up still finds both alive.
    interfaces::ReadList list;
    bool call_returned = false;
    // However the call ends, the reads the engine did not take go back into the caller's Read
    // objects, in order (moving a record back cannot fail); once the engine has answered, the
    // objects of the reads it took are dropped from the end.
    const auto give_back = gsl::finally([&] {
        // With three reads refused, list still holds three, each goes back to its place and read
        // ends at reads.end(); with three taken, list is empty and read stays at the first.
        auto read = reads.begin();
        for (auto& holder : list) {
            (read++)->get_readholder() = std::move(holder);
        }
        // An exception in the loop below can leave objects whose records were never moved out;
        // erasing those would lose reads.
        if (call_returned) {
            reads.erase(read, reads.end());
        }
    });
    for (auto& read : reads) {
        // Only the record moves; the emptied Read objects stay in the vector as the places
        // give_back fills again.
        list.push_back(std::move(read.get_readholder()));
    }
    const PassReadResult result = m_impl->pass_reads(list, timeout_ms, reason);
    // Set before the trace line, so that an exception from there still drops the objects of the
    // reads the engine took.
    call_returned = true;
    trace.message([result] { return to_string(result); });
    return result;
}

void SeqRelay::get_completed_reads(std::vector<std::vector<Read>>& out) { m_impl->get_completed_reads(out); }

ConnectionStatus SeqRelay::get_status() const { return m_impl->get_status(); }

std::string SeqRelay::get_error_message() const { return m_impl->get_error_message(); }

std::string SeqRelay::get_internal_state() const { return m_impl->get_internal_state(); }

Result SeqRelay::get_basecalling_config(brim::data_wrappers::v2::Metadata& out) {
    return m_impl->get_basecalling_config(out);
}

Result SeqRelay::get_alignment_sam_header(std::string& out) { return m_impl->get_alignment_sam_header(out); }

Result SeqRelay::get_connected_server_info(ConnectedServerInfo& out) { return m_impl->get_connected_server_info(out); }

size_t SeqRelay::num_completed_reads() const { return m_impl->num_completed_reads(); }

size_t SeqRelay::num_buffered_samples() const { return m_impl->num_buffered_samples(); }

bool SeqRelay::validate_read(const Read& read, std::string& message) const {
    return m_impl->validate_read(read.get_readholder(), message);
}

bool SeqRelay::read_tag_in_use(uint64_t read_tag) const { return m_impl->read_tag_in_use(read_tag); }

VersionTag SeqRelay::get_software_version() { return software_version(); }

VersionTag SeqRelay::get_protocol_version() { return protocol_version(); }

VersionTag SeqRelay::get_api_version() { return api_version(); }

VersionTag SeqRelay::get_data_wrappers_version() { return data_wrappers_version(); }

}  // namespace apps
