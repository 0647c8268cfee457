#include "python/seq_relay_py.h"

#include "data_wrappers/metadata_lookup.h"
#include "ipc_tools/registered_client_options.h"
#include "python/checked_cast.h"
#include "python/completed_reads.h"
#include "python/interrupt_watch.h"
#include "python/param_conversions.h"
#include "python/read_conversions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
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

// A RuntimeWarning; a filter that makes it an error raises it from here.
void warn(const std::string& message) {
    // The clients' reasons may quote a read id that is not UTF-8.
    const auto text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text || PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(text.ptr()), 1) < 0) {
        throw py::error_already_set();
    }
}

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
        py::gil_scoped_release release;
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
        py::gil_scoped_release release;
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
    py::gil_scoped_release release;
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
    py::gil_scoped_release release;
    return m_clients.front()->get_status();
}

std::string SeqRelayPy::get_error_message() const {
    return joined_lines([](const SeqRelay& client) { return client.get_error_message(); });
}

std::string SeqRelayPy::get_internal_state() const {
    // Every client's report covers all the clients of the process, so one report is enough.
    py::gil_scoped_release release;
    return m_clients.front()->get_internal_state();
}

Result SeqRelayPy::connect() {
    pyrelay::InterruptWatch watch;
    const Result result = connect_every_client(watch);
    watch.raise_if_interrupted();
    return result;
}

Result SeqRelayPy::connect_every_client(pyrelay::InterruptWatch& watch) {
    py::gil_scoped_release release;
    for (size_t index = 0; index < m_clients.size(); ++index) {
        // The clients that connected before a failing one are taken back.
        auto disconnect_earlier = [&] {
            for (size_t earlier = 0; earlier < index; ++earlier) {
                (void)m_clients[earlier]->disconnect();
            }
        };
        Result result = Result::failed;
        try {
            result = m_clients[index]->connect(watch.check());
        } catch (...) {
            disconnect_earlier();
            throw;
        }
        // An interrupted connect leaves every client disconnected.
        if (result != Result::success || watch.interrupted()) {
            disconnect_earlier();
            return result;
        }
    }
    return Result::success;
}

SeqRelay& SeqRelayPy::take_next_client() {
    SeqRelay& client = *m_clients[m_next_client];
    m_next_client = (m_next_client + 1) % m_clients.size();
    return client;
}

PassReadResult SeqRelayPy::pass_read(const py::dict& read, int wait_duration_ms) {
    Read native;
    if (!read_from_dict(read, native, "pass_read: read")) {
        return PassReadResult::bad_read;
    }
    const uint32_t wait = checked_wait(wait_duration_ms);
    SeqRelay& client = take_next_client();
    std::string reason;
    const PassReadResult result = pass_in_slices(
            wait, [&client, &native, &reason](uint32_t slice_ms) { return client.pass_read(native, slice_ms, reason); });
    if (result == PassReadResult::bad_read) {
        warn("pass_read: read tag " + std::to_string(native.get_read_tag()) + " refused: " + reason);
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
    SeqRelay& client = take_next_client();
    std::string reason;
    const PassReadResult result = pass_in_slices(wait, [&client, &natives, &reason](uint32_t slice_ms) {
        return client.pass_reads(natives, slice_ms, reason);
    });
    if (result == PassReadResult::bad_read) {
        warn("pass_reads: refused: " + reason);
    }
    return result;
}

template <typename Pass>
PassReadResult SeqRelayPy::pass_in_slices(uint32_t wait_ms, Pass pass) {
    // 0 asks the library for its pass_read_timeout, which this object keeps a copy of.
    const uint32_t total_ms = wait_ms != 0 ? wait_ms : m_pass_read_timeout_ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    pyrelay::InterruptWatch watch;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A last call without waiting once the time is up, when it did not start so.
        const auto slice = std::clamp(left, std::chrono::milliseconds(total_ms == 0 ? 0 : 1), PASS_WAIT_SLICE);
        PassReadResult result = PassReadResult::queue_full;
        {
            py::gil_scoped_release release;
            result = pass(static_cast<uint32_t>(slice.count()));
        }
        if (result != PassReadResult::queue_full || left <= PASS_WAIT_SLICE) {
            return result;
        }
        // A refused read is still the caller's: an interrupt here loses nothing.
        watch.check_with_lock_held();
    }
}

py::list SeqRelayPy::get_completed_reads() {
    std::vector<std::vector<Read>> groups;
    {
        py::gil_scoped_release release;
        for (const auto& client : m_clients) {
            client->get_completed_reads(groups);
        }
    }
    return pyrelay::completed_reads_to_list(groups);
}

template <typename Call>
Result SeqRelayPy::on_every_client(Call call) {
    py::gil_scoped_release release;
    Result result = call(*m_clients.front());
    for (size_t index = 1; index < m_clients.size(); ++index) {
        if (const Result later = call(*m_clients[index]); later != Result::success) {
            result = later;
        }
    }
    return result;
}

// The time-out is one deadline for the whole call, so the clients wait it out side by side: the
// others on threads of their own, which give up once this thread, the only one that may look at
// Python's signals, has seen an interrupt.
void SeqRelayPy::finish_side_by_side(uint64_t timeout_s, pyrelay::InterruptWatch& watch,
                                     std::vector<ClientAnswer>& answers) {
    const auto check = watch.check();
    std::atomic<bool> interrupted{false};
    const SeqRelay::GiveUpCheck relayed = [&interrupted] { return interrupted.load(); };
    py::gil_scoped_release release;
    std::vector<std::future<Result>> others;
    others.reserve(m_clients.size() - 1);
    for (size_t index = 1; index < m_clients.size(); ++index) {
        others.push_back(std::async(std::launch::async,
                                    [&relayed, timeout_s, &client = *m_clients[index], &reason = answers[index].reason] {
                                        return client.finish(timeout_s, relayed, reason);
                                    }));
    }
    answers.front().result = m_clients.front()->finish(timeout_s, check, answers.front().reason);
    for (size_t index = 1; index < m_clients.size(); ++index) {
        auto& other = others[index - 1];
        while (other.wait_for(PASS_WAIT_SLICE) != std::future_status::ready) {
            if (!interrupted && check()) {
                interrupted = true;
            }
        }
        if (watch.interrupted()) {
            interrupted = true;
        }
        answers[index].result = other.get();
    }
}

Result SeqRelayPy::finish(int timeout_s) {
    if (timeout_s < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    pyrelay::InterruptWatch watch;
    const auto timeout = static_cast<uint64_t>(timeout_s);
    std::vector<ClientAnswer> answers(m_clients.size());
    if (m_clients.size() == 1) {
        const auto check = watch.check();
        py::gil_scoped_release release;
        answers.front().result = m_clients.front()->finish(timeout, check, answers.front().reason);
    } else {
        finish_side_by_side(timeout, watch, answers);
    }
    watch.raise_if_interrupted();
    // Client 0's result, replaced by every later one that is not success.
    Result result = answers.front().result;
    for (size_t index = 0; index < answers.size(); ++index) {
        const Result answer = answers[index].result;
        if (index > 0 && answer != Result::success) {
            result = answer;
        }
        // Reads lost or left, or a connection that failed: reaching the caller only as a code,
        // they would go unnoticed.
        if (answer == Result::failed || answer == Result::not_ready) {
            warn("finish: " + (answers.size() > 1 ? "client " + std::to_string(index) + ": " : std::string()) +
                 answers[index].reason);
        }
    }
    return result;
}

Result SeqRelayPy::disconnect() {
    pyrelay::InterruptWatch watch;
    const auto check = watch.check();
    // Once interrupted, the remaining clients are only told to stop, without a wait.
    const SeqRelay::GiveUpCheck stop_only = [] { return true; };
    const Result result = on_every_client([&check, &stop_only, &watch](SeqRelay& client) {
        return client.disconnect(watch.interrupted() ? stop_only : check);
    });
    watch.raise_if_interrupted();
    return result;
}

py::tuple SeqRelayPy::get_basecalling_config() {
    Metadata config;
    Result result = Result::failed;
    {
        py::gil_scoped_release release;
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
        py::gil_scoped_release release;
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
    py::gil_scoped_release release;
    delete object;
}

}  // namespace apps
