#include "python/seq_relay_py.h"

#include "data_wrappers/metadata_lookup.h"
#include "ipc_tools/registered_client_options.h"
#include "python/checked_cast.h"
#include "python/completed_reads.h"
#include "python/interrupt_watch.h"
#include "python/param_conversions.h"
#include "python/read_conversions.h"
#include "python/released_lock.h"
#include "python/runtime_warning.h"
#include "python/tag_routes.h"

#include <gsl/util>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeindex>
#include <utility>

namespace py = pybind11;

namespace apps {

namespace {

using brim::data_wrappers::v2::Metadata;

// The first result that is not success, kept while later calls run.
void keep_first_failure(Result& kept, Result result) {
    if (kept == Result::success) {
        kept = result;
    }
}

// The target type of a set_params key: a registered client option first, then a connection
// parameter; nothing for any other key.
std::optional<std::type_index> param_type(const client_options::RegisteredClientOptions& options,
                                          const std::string& key) {
    if (const auto option = options.option_types.find(key); option != options.option_types.end()) {
        return option->second;
    }
    if (const auto param = pyrelay::connection_param_types.find(key); param != pyrelay::connection_param_types.end()) {
        return param->second;
    }
    return std::nullopt;
}

using pyrelay::warn;

void warn_undecoded(const std::string& call, const pyrelay::UndecodedTexts& undecoded) {
    for (const auto& key : undecoded) {
        warn(call + ": the text of '" + key + "' is not UTF-8; decoded with surrogateescape");
    }
}

// Fills `native` from a read dictionary; a refusal is warned of, naming `which` read, the key and
// why.
bool read_from_dict(const py::dict& read, Read& native, const std::string& which) {
    std::string refusal;
    if (pyrelay::dict_to_read(read, native, refusal)) {
        return true;
    }
    warn(which + " refused: " + refusal);
    return false;
}

Read::Priority priority_of(py::handle value) {
    py::detail::make_caster<Read::Priority> caster;
    if (!caster.load(value, false)) {
        throw std::invalid_argument("takes a SeqRelay.read_priority member, not " + pyrelay::type_name(value));
    }
    return py::detail::cast_op<Read::Priority>(std::move(caster));
}

// How long a pass_read waits between looks at Python's signals.
constexpr std::chrono::milliseconds PASS_WAIT_SLICE{100};

Result disconnect_client(size_t /*index*/, SeqRelay& client, const SeqRelay::GiveUpCheck& give_up) {
    return client.disconnect(give_up);
}

// The text of a client refusing a tag in use.
std::string in_use_reason(uint64_t read_tag) {
    return "Read tag " + std::to_string(read_tag) + " is in use: a read passed with it has not been collected yet.";
}

uint32_t checked_wait(int wait_duration_ms) {
    if (wait_duration_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    return static_cast<uint32_t>(wait_duration_ms);
}

}  // namespace

SeqRelayPy::SeqRelayPy(const std::string& address, const std::string& config, int num_threads) {
    if (num_threads < 1 || num_threads > MAX_CLIENTS) {
        throw std::runtime_error("Invalid number of worker threads specified.");
    }
    pyrelay::refuse_nul(address, "address");
    pyrelay::refuse_nul(config, "config");
    // The connection string ends the configuration name at the first ':' '>'.
    if (config.find(":>") != std::string::npos) {
        throw std::invalid_argument("config holds ':>', which ends it in the text sent to the server");
    }
    m_clients.reserve(static_cast<size_t>(num_threads));
    for (int i = 0; i < num_threads; ++i) {
        m_clients.push_back(std::make_unique<SeqRelay>(address, config, "", true));
    }
}

SeqRelayPy::~SeqRelayPy() {
    for (auto& client : m_clients) {
        client.reset();
    }
}

Result SeqRelayPy::set_params(const py::dict& params) {
    bool all_disconnected = true;
    {
        const pyrelay::ReleasedLock released;
        for (const auto& client : m_clients) {
            all_disconnected = all_disconnected && client->get_status() == ConnectionStatus::disconnected;
        }
    }
    if (!all_disconnected) {
        return Result::already_connected;
    }

    Metadata metadata;
    std::optional<Read::Priority> priority;
    // Nothing reaches a client when one entry is refused; the warning names it and says why.
    std::string name;
    try {
        const client_options::RegisteredClientOptions options;
        for (const py::handle item : pyrelay::dict_items(params)) {
            const auto pair = py::reinterpret_borrow<py::tuple>(item);
            name = static_cast<std::string>(py::repr(pair[0]));
            const auto text = pyrelay::as_text(pair[0]);
            if (!text) {
                throw std::invalid_argument("not text (str, bytes or bytearray)");
            }
            const std::string& key = *text;
            if (const auto type = param_type(options, key)) {
                pyrelay::param_value_to_metadata(metadata, key, pair[1], *type);
            } else if (key == "priority") {
                priority = priority_of(pair[1]);
            } else {
                warn("set_params: " + name + ": not a parameter");
                return Result::failed;
            }
        }
    } catch (const py::error_already_set& error) {
        // A KeyboardInterrupt or SystemExit raised by a conversion's own code is not a refusal.
        if (error.matches(PyExc_Warning) || !error.matches(PyExc_Exception) || error.matches(PyExc_MemoryError)) {
            throw;
        }
        warn("set_params: " + name + ": " + error.what());
        return Result::failed;
    } catch (const std::exception& error) {
        warn("set_params: " + name + ": " + error.what());
        return Result::failed;
    }

    Result result = Result::success;
    std::string reason;
    {
        const pyrelay::ReleasedLock released;
        // Every client judges the values alike, so a refusal comes from the first, before any
        // client has changed: the priority follows only once all have taken the parameters.
        for (const auto& client : m_clients) {
            if (!metadata.empty()) {
                keep_first_failure(result, client->set_params(metadata, reason));
            }
            if (result != Result::success) {
                break;
            }
        }
        for (const auto& client : m_clients) {
            if (priority && result == Result::success) {
                keep_first_failure(result, client->set_priority(*priority, reason));
            }
        }
    }
    if (result != Result::success) {
        warn("set_params: " + reason);
        return result;
    }
    if (const auto* wait = brim::data_wrappers::v2::find_value<uint32_t>(metadata, "pass_read_timeout")) {
        m_pass_read_timeout_ms = *wait;
    }
    return result;
}

template <typename TextOf>
std::string SeqRelayPy::joined_lines(TextOf text_of) const {
    const pyrelay::ReleasedLock released;
    std::string text;
    for (const auto& client : m_clients) {
        const std::string line = text_of(*client);
        if (line.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

ConnectionStatus SeqRelayPy::get_status() const {
    const pyrelay::ReleasedLock released;
    return m_clients.front()->get_status();
}

std::string SeqRelayPy::get_error_message() const {
    return joined_lines([](const SeqRelay& client) { return client.get_error_message(); });
}

std::string SeqRelayPy::get_internal_state() const {
    // Every client's report covers all the clients of the process, so one report is enough.
    const pyrelay::ReleasedLock released;
    return m_clients.front()->get_internal_state();
}

Result SeqRelayPy::connect() {
    pyrelay::InterruptWatch watch;
    std::string reason;
    const Result result = connect_every_client(watch, reason);
    watch.raise_if_interrupted();
    if (result == Result::failed) {
        warn("connect: " + reason);
    }
    return result;
}

Result SeqRelayPy::connect_every_client(pyrelay::InterruptWatch& watch, std::string& reason) {
    const pyrelay::ReleasedLock released;
    const auto check = watch.check();
    for (size_t index = 0; index < m_clients.size(); ++index) {
        // The clients that connected before a failing one are taken back.
        SeqRelay& client = *m_clients[index];
        const bool in_error = client.get_status() == ConnectionStatus::error;
        Result result = Result::failed;
        std::string why;
        try {
            result = client.connect(check, why);
        } catch (...) {
            stop_clients(index, check);
            throw;
        }
        // An interrupted connect leaves every client disconnected.
        if (result != Result::success || watch.interrupted()) {
            if (result == Result::failed) {
                reason = (m_clients.size() > 1 ? "client " + std::to_string(index) + ": " : std::string()) +
                         (in_error ? "still in the error state (disconnect first): " + client.get_error_message()
                                   : why);
            }
            stop_clients(index, check);
            return result;
        }
    }
    return Result::success;
}

void SeqRelayPy::stop(const SeqRelay::GiveUpCheck& give_up) {
    stop_clients(m_clients.size(), give_up);
}

void SeqRelayPy::stop_clients(size_t count, const SeqRelay::GiveUpCheck& give_up) {
    (void)side_by_side(count, disconnect_client, give_up);
    if (give_up && give_up()) {
        // Given up, they end without waiting for the server: this joins them promptly.
        for (size_t index = 0; index < count; ++index) {
            (void)m_clients[index]->disconnect();
        }
    }
}

PassReadResult SeqRelayPy::pass_read(const py::dict& read, int wait_duration_ms) {
    Read native;
    if (!read_from_dict(read, native, "pass_read: read")) {
        return PassReadResult::bad_read;
    }
    const uint32_t wait = checked_wait(wait_duration_ms);
    const uint64_t tag = native.get_read_tag();
    std::optional<size_t> client;
    std::string reason;
    const PassReadResult result = pass_in_slices(
            wait,
            [this, &client, &native, &reason, tag](uint32_t slice_ms) {
                if (!client) {
                    client = m_routes.route(tag);
                }
                return m_clients[*client]->pass_read(native, slice_ms, reason);
            },
            [this, &client, &tag] {
                if (client) {
                    m_routes.passed({&tag, 1});
                }
            });
    if (result == PassReadResult::bad_read) {
        warn("pass_read: read tag " + std::to_string(tag) + " refused: " + reason);
    }
    return result;
}

PassReadResult SeqRelayPy::pass_reads(const py::list& reads, int wait_duration_ms) {
    // The elements are taken first: dict() of an element runs Python code, which may change the list.
    const auto elements = py::reinterpret_steal<py::tuple>(PySequence_Tuple(reads.ptr()));
    if (!elements) {
        throw py::error_already_set();
    }
    std::vector<Read> natives;
    natives.reserve(elements.size());
    for (size_t index = 0; index < elements.size(); ++index) {
        const py::dict read(elements[index]);
        natives.emplace_back();
        if (!read_from_dict(read, natives.back(), "pass_reads: read " + std::to_string(index))) {
            return PassReadResult::bad_read;
        }
    }
    const uint32_t wait = checked_wait(wait_duration_ms);
    // Kept apart: the reads leave the list once a client takes them.
    std::vector<uint64_t> tags;
    tags.reserve(natives.size());
    for (const auto& read : natives) {
        tags.push_back(read.get_read_tag());
    }
    std::optional<size_t> client;
    std::string reason;
    const PassReadResult result = pass_in_slices(
            wait,
            [this, &client, &natives, &tags, &reason](uint32_t slice_ms) {
                if (!client) {
                    uint64_t in_use = 0;
                    client = m_routes.route(tags, in_use);
                    if (!client) {
                        // No client could take the list: each holds one of its tags.
                        reason = in_use_reason(in_use);
                        return PassReadResult::bad_read;
                    }
                }
                return m_clients[*client]->pass_reads(natives, slice_ms, reason);
            },
            [this, &client, &tags] {
                if (client) {
                    m_routes.passed(tags);
                }
            });
    if (result == PassReadResult::bad_read) {
        warn("pass_reads: refused: " + reason);
    }
    return result;
}

template <typename Pass, typename Settle>
PassReadResult SeqRelayPy::pass_in_slices(uint32_t wait_ms, Pass pass, Settle settle) {
    // 0 asks the library for its pass_read_timeout, which this object keeps a copy of.
    const uint32_t total_ms = wait_ms != 0 ? wait_ms : m_pass_read_timeout_ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    pyrelay::InterruptWatch watch;
    bool settled = false;
    const auto settle_once = [&settle, &settled] {
        if (!settled) {
            settled = true;
            settle();
        }
    };
    // An interrupt or an exception ends the passing too.
    const auto settle_on_leaving = gsl::finally(settle_once);
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A last call without waiting once the time is up, when it did not start so.
        const auto slice = std::clamp(left, std::chrono::milliseconds(total_ms == 0 ? 0 : 1), PASS_WAIT_SLICE);
        PassReadResult result = PassReadResult::queue_full;
        const bool last = [&] {
            const pyrelay::ReleasedLock released;
            result = pass(static_cast<uint32_t>(slice.count()));
            const bool done = result != PassReadResult::queue_full || left <= PASS_WAIT_SLICE;
            if (done) {
                // Here, so that it costs no extra turn of the interpreter lock.
                settle_once();
            }
            return done;
        }();
        if (last) {
            return result;
        }
        // A refused read is still the caller's: an interrupt here loses nothing.
        watch.check_with_lock_held();
    }
}

py::list SeqRelayPy::get_completed_reads() {
    std::vector<std::vector<Read>> groups;
    {
        const pyrelay::ReleasedLock released;
        for (const auto& client : m_clients) {
            client->get_completed_reads(groups);
        }
        // Once collected, their tags may be free again.
        m_routes.collected(groups);
    }
    return pyrelay::completed_reads_to_list(groups);
}

template <typename Call>
Result SeqRelayPy::side_by_side(size_t count, Call call, const SeqRelay::GiveUpCheck& check) {
    if (count == 0) {
        return Result::success;
    }
    std::atomic<bool> given_up{false};
    const SeqRelay::GiveUpCheck relayed =
            check ? SeqRelay::GiveUpCheck([&given_up] { return given_up.load(); }) : SeqRelay::GiveUpCheck();
    // Holds a future for every client from 1 on that got a thread of its own.
    std::vector<std::future<Result>> others(count);
    // Whatever leaves early, the others are not waited for longer than they must be.
    const auto give_up_others = gsl::finally([&given_up] { given_up = true; });
    for (size_t index = 1; index < count; ++index) {
        try {
            others[index] = std::async(std::launch::async, [&call, &relayed, index, &client = *m_clients[index]] {
                return call(index, client, relayed);
            });
        } catch (const std::system_error&) {
            // No thread to spare: this thread serves the client after client 0.
        }
    }
    Result result = call(0, *m_clients.front(), check);
    const auto relay = [&check, &given_up] {
        if (check && !given_up && check()) {
            given_up = true;
        }
    };
    relay();
    for (size_t index = 1; index < count; ++index) {
        Result later = Result::success;
        if (others[index].valid()) {
            while (others[index].wait_for(PASS_WAIT_SLICE) != std::future_status::ready) {
                relay();
            }
            later = others[index].get();
        } else {
            later = call(index, *m_clients[index], check);
            relay();
        }
        if (later != Result::success) {
            result = later;
        }
    }
    return result;
}

Result SeqRelayPy::finish(int timeout_s) {
    if (timeout_s < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    pyrelay::InterruptWatch watch;
    const auto timeout = static_cast<uint64_t>(timeout_s);
    Result result = Result::success;
    // Why each client answered as it did.
    std::vector<std::string> reasons(m_clients.size());
    std::vector<Result> answers(m_clients.size(), Result::success);
    {
        // The time-out is one deadline for the whole call: the clients wait it out side by side.
        const pyrelay::ReleasedLock released;
        result = side_by_side(
                m_clients.size(),
                [timeout, &reasons, &answers](size_t index, SeqRelay& client, const SeqRelay::GiveUpCheck& give_up) {
                    return answers[index] = client.finish(timeout, give_up, reasons[index]);
                },
                watch.check());
        if (watch.overtaken_by_exit()) {
            stop(watch.check());
        }
    }
    watch.raise_if_interrupted();
    for (size_t index = 0; index < answers.size(); ++index) {
        // Reads lost or left, or a connection that failed: reaching the caller only as a code,
        // they would go unnoticed.
        if (answers[index] == Result::failed || answers[index] == Result::not_ready) {
            warn("finish: " + (answers.size() > 1 ? "client " + std::to_string(index) + ": " : std::string()) +
                 reasons[index]);
        }
    }
    return result;
}

Result SeqRelayPy::disconnect() {
    pyrelay::InterruptWatch watch;
    Result result = Result::success;
    {
        // Side by side, so that N clients whose server does not answer DISCONNECT cost one query
        // time-out, not N. Given up, the clients stop without waiting for those replies.
        const pyrelay::ReleasedLock released;
        result = side_by_side(m_clients.size(), disconnect_client, watch.check());
        if (watch.overtaken_by_exit()) {
            stop(watch.check());
        }
    }
    watch.raise_if_interrupted();
    return result;
}

py::tuple SeqRelayPy::get_basecalling_config() {
    Metadata config;
    Result result = Result::failed;
    {
        const pyrelay::ReleasedLock released;
        result = m_clients.front()->get_basecalling_config(config);
    }
    pyrelay::UndecodedTexts undecoded;
    py::dict details = result == Result::success ? pyrelay::config_details_to_dict(config, &undecoded) : py::dict();
    warn_undecoded("get_basecalling_config", undecoded);
    return py::make_tuple(std::move(details), result);
}

py::tuple SeqRelayPy::get_alignment_sam_header() {
    std::string header;
    Result result = Result::failed;
    {
        const pyrelay::ReleasedLock released;
        result = m_clients.front()->get_alignment_sam_header(header);
    }
    pyrelay::UndecodedTexts undecoded;
    py::str text = pyrelay::text_to_str(header, "header", &undecoded);
    warn_undecoded("get_alignment_sam_header", undecoded);
    return py::make_tuple(std::move(text), result);
}

std::string SeqRelayPy::repr() const {
    return joined_lines([](const SeqRelay& client) {
        const ConnectionStatus status = client.get_status();
        std::string line = "SeqRelay(status=" + to_string(status);
        if (status == ConnectionStatus::error) {
            line += ", " + client.get_error_message();
        }
        return line + ')';
    });
}

void SeqRelayPyDeleter::operator()(SeqRelayPy* object) const {
    const pyrelay::LockReturn lock_return;
    const pyrelay::ReleasedLock released;
    // Side by side, so that N clients whose server does not answer DISCONNECT cost one query
    // time-out, not N; at once should the interpreter exit meanwhile.
    try {
        object->stop([&lock_return] { return !lock_return.allowed(); });
    } catch (const std::exception&) {
        // Destroying the clients stops them all the same, one after the other.
    }
    delete object;
}

}  // namespace apps
