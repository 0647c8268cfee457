#pragma once
// SeqRelayPy: the native object behind every Python SeqRelay. It owns 1 to 100 library clients of
// one address and configuration, hands reads to them in rotation (a read tag in use in one client
// goes to that client, which refuses it: see tag_routes.h), forwards connect, finish and
// disconnect to all of them and combines their answers.
//
// Every method is called by Python with the interpreter lock held. Read dictionaries are turned
// into reads before the lock is released and reads into dictionaries after it is taken again;
// the lock is released around every library call that can wait (a status call waits on the
// client's engine lock, which connect holds while it replaces the engine). The rotation and the
// read tags in flight have a mutex of their own (TagRoutes), taken without the interpreter lock.
// No library thread, nor the threads that stop or finish the clients side by side, calls into
// the interpreter. Every call that waits (connect, finish, disconnect, a pass_read waiting for
// queue space) looks at Python's signals on the calling thread a few times a second and raises
// KeyboardInterrupt (or what a handler raised) within about half a second of the signal, leaving
// the object usable: an interrupted connect leaves every client disconnected, an interrupted
// finish or pass_read leaves the reads with the clients or the caller as they were, and an
// interrupted disconnect leaves the clients stopping (call it again to wait for them). Once
// interrupted, no call waits for the server's reply to DISCONNECT. A call on a thread that the
// interpreter's exit overtakes ends at once and never returns (see released_lock.h).
//
// Ownership: the object owns its clients; Python owns the object through SeqRelayPyDeleter, which
// stops the clients side by side and then destroys them (joining their worker threads) in index
// order, without the interpreter lock.

#include "apps/result_codes.h"
#include "apps/seq_relay.h"
#include "python/interrupt_watch.h"
#include "python/tag_routes.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace apps {

class SeqRelayPy {
public:
    static constexpr int MAX_CLIENTS = 100;

    // std::runtime_error "Invalid number of worker threads specified." outside 1..100;
    // std::invalid_argument for an address or configuration holding a NUL, or a configuration
    // holding ':' '>', which the connection string cannot carry. Nothing connects here.
    SeqRelayPy(const std::string& address, const std::string& config, int num_threads);
    ~SeqRelayPy();
    SeqRelayPy(const SeqRelayPy&) = delete;
    SeqRelayPy& operator=(const SeqRelayPy&) = delete;

    // already_connected, changing nothing, unless every client is disconnected; failed, changing
    // nothing, for a key it does not take or a value that does not convert, with a
    // RuntimeWarning naming the key and why. Otherwise gives the
    // priority and the parameters to every client and answers success, or the code of the first
    // client that refused, with a RuntimeWarning giving the client's reason ("set_params:
    // max_reads_queued 0 refused: ...").
    Result set_params(const pybind11::dict& params);

    // Client 0's status.
    [[nodiscard]] ConnectionStatus get_status() const;
    // The clients' non-empty error messages, in index order, joined with "\n".
    [[nodiscard]] std::string get_error_message() const;
    // The internal-state report of client 0, which covers every client of the process.
    [[nodiscard]] std::string get_internal_state() const;
    // Connects every client in index order. At the first that does not succeed (or throws), the
    // clients before it are disconnected again, side by side, and its result is returned (or its
    // exception passed on); it and the ones after it are left as they are. failed comes with a
    // RuntimeWarning naming the client and why.
    Result connect();

    // bad_read, without calling a client, when the dictionary is not a valid read (a
    // RuntimeWarning names the key and why); then std::invalid_argument for a negative wait;
    // otherwise the answer of the client holding the read's tag, or else of the next client. A
    // bad_read from the client (its read check, a read tag still in use in any client) comes with
    // a RuntimeWarning naming the read's tag and the client's reason.
    PassReadResult pass_read(const pybind11::dict& read, int wait_duration_ms);
    // The same for a list of read dictionaries (other elements are passed through dict(), after
    // the elements have been taken from the list), all handed to one client; bad_read when any
    // of them is not a valid read, the warning naming its index. The client's bad_read (also for
    // two reads of the list under one tag) comes with its reason, which names the read. A list
    // with tags in use in two clients is refused before any client sees it, as a client refuses
    // a tag in use, naming the first such tag.
    PassReadResult pass_reads(const pybind11::list& reads, int wait_duration_ms);
    // The completed reads of every client, in index order: a list with one list of read
    // dictionaries per submitted read. Their tags are free again in every client once collected.
    pybind11::list get_completed_reads();

    // std::runtime_error for a negative time-out. A time-out of t seconds is one deadline for
    // all clients, which wait for it side by side (one short-lived thread per client after the
    // first). Client 0's result, replaced by every later client's result that is not success.
    // Every client that answers failed or not_ready adds a RuntimeWarning with its reason: the
    // connection's error, and how many reads came back without results, why and which.
    Result finish(int timeout_s);
    // Every client at once, as finish; combined like finish.
    Result disconnect();

    // (configuration dictionary, result) of client 0; the dictionary is empty unless success.
    pybind11::tuple get_basecalling_config();
    // (SAM header of the alignment index, result) of client 0.
    pybind11::tuple get_alignment_sam_header();

    // Disconnects every client side by side, without the interpreter lock. Once `give_up`
    // answers true, the clients stop without waiting for the server, and are waited for all
    // the same.
    void stop(const SeqRelay::GiveUpCheck& give_up);

    // One line "SeqRelay(status=<status>)" per client, ", <error message>" before the ")" in the
    // error status.
    [[nodiscard]] std::string repr() const;

private:
    // `reason` receives why when the result is failed.
    [[nodiscard]] Result connect_every_client(pyrelay::InterruptWatch& watch, std::string& reason);
    // stop for clients 0 to count - 1.
    void stop_clients(size_t count, const SeqRelay::GiveUpCheck& give_up);
    // Calls `pass` with waits of at most a slice until it takes the reads or the wait (or the
    // pass_read_timeout parameter for 0) has passed, answering signals between the slices;
    // `settle` runs once after the last call, however the passing ends. Both run without the
    // interpreter lock, but for `settle` when an interrupt or an exception ends the passing.
    template <typename Pass, typename Settle>
    [[nodiscard]] PassReadResult pass_in_slices(uint32_t wait_ms, Pass pass, Settle settle);
    // Runs call(index, client, give_up) on clients 0 to count - 1 at once, without the interpreter
    // lock: client 0 on this thread with `check`, every other on a short-lived thread of its own
    // with a check that gives up once `check` has (only this thread may look at Python's
    // signals); an empty `check` never gives up. Client 0's result, replaced by every later
    // result that is not success.
    template <typename Call>
    Result side_by_side(size_t count, Call call, const SeqRelay::GiveUpCheck& check);
    // The non-empty texts `text_of` gives for the clients, in index order, joined with "\n";
    // without the interpreter lock.
    template <typename TextOf>
    std::string joined_lines(TextOf text_of) const;

    std::vector<std::unique_ptr<SeqRelay>> m_clients;
    // The client of each read tag in flight, and the rotation.
    pyrelay::TagRoutes m_routes{m_clients};
    // The clients' pass_read_timeout parameter, which a wait of 0 stands for.
    uint32_t m_pass_read_timeout_ms = 0;
};

// Stops the clients side by side and destroys the object, without the interpreter lock:
// destroying a client joins its threads. Called only with the lock held.
struct SeqRelayPyDeleter {
    void operator()(SeqRelayPy* object) const;
};

}  // namespace apps
