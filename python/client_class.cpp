/*
 * Builds the Python class SeqRelay from three parts: docstrings, adapters that turn members of
 * SeqRelayPy into Python methods, and the registration that joins them. A method call from Python
 * enters the lambda made by method(), which has native_of() check self and yield the C++ object,
 * then runs the member on it. The server queries and version functions are bound as static methods
 * and need no client object. The docstrings are what users program against but enforce nothing, so
 * a limit, default or result code that changes in the implementation has to change in them too.
 */
#include "python/client_class.h"

#include "python/seq_relay_py.h"
#include "python/server_queries.h"

#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;

namespace pyrelay {

namespace {

using apps::SeqRelayPy;

// Raw literals keep line breaks and quotes as typed, so the text starts at column zero: any
// indentation would show up in help(). Such a literal ends at the first closing parenthesis
// directly followed by a double quote, so the text must not contain that pair. In a model set both
// '|' are needed even when nothing follows them: a model without modified bases or duplex is
// written 'model||'.
const char* const INIT_DOC = R"(Constructor for clients of a basecall service at the specified address.

Nothing connects here: call connect().

Args:
    address (str): The address the server listens on: "ipc://..." or "inproc://..." as it
        stands, host:port for TCP (without tcp://, which the client adds), or a bare port on
        the local host.
    config (str): The basecalling configuration: a configuration file name, or a model set
        written as a canonical basecall model, a '|', a comma-separated list of zero or more
        modified-base models, a '|' and an optional duplex model.
    num_threads (int): The number of internal worker threads that talk to the server, 1 to 100;
        reads are handed to them in rotation. Default 1.

Raises:
    RuntimeError: "Invalid number of worker threads specified." for any other number.
    ValueError: The address or the configuration holds a NUL character, or the configuration
        the two characters ':>', which cannot be sent to the server.)";

// Some of the limits depend on each other. With the default query_timeout an attempt without an
// answer lasts 4 x 2000 ms = 8 s, so about 37 attempts fit into the default reconnect_timeout of
// 300 s. The largest max_message_size, 268435456 int16 samples, makes 536870912 bytes of signal,
// below the 2147483647 of LARGEST_MESSAGE_BYTES. Units are mixed: server_file_load_timeout and
// reconnect_timeout count seconds, the other time-outs milliseconds.
const char* const SET_PARAMS_DOC = R"(Parameter setter for connection to the server.

The parameters take effect at the next connect(). Keys may be str or bytes. Whole numbers
may be int or NumPy integers, within their range. Text takes a str, or None for the empty text,
and no NUL or '>' character, which cannot be sent to the server. Allowed parameters, all
optional:

    client_name (str): A name for the client, which appears in server log entries.
    query_timeout (int): Milliseconds of one wait for a reply from the server; not 0. A request
        that has no reply after four such waits times out, so a connection attempt to an
        address where no server answers gives up after four times this long. Default 2000.
    server_file_load_timeout (int): Seconds the server may take to load each file it is asked
        for at connect() (the basecalling configuration, the alignment index, the BED file);
        a longer load fails connect() with file_load_timeout. Default 180.
    pass_read_timeout (int): Milliseconds pass_read() and pass_reads() wait for queue space
        when their wait_duration_ms is 0, its default. Default 0, which does not wait.
    connection_timeout (int): Milliseconds handed to the server as this client's connection
        time-out, for the server to apply; the client itself waits by query_timeout and
        reconnect_timeout, not by this. Default 15000.
    reconnect_timeout (int): Seconds to keep trying to connect while the attempts time out:
        from connect() until the first connection, and again after each connection that ends
        by a time-out (a server that stopped answering or restarted). connect() to an address
        where no server answers therefore returns timed_out only after about this long. Other
        errors are not retried. Default 300.
    max_message_size (int): Size of the blocks sent to the server, in samples, from 1000 to
        268435456. Default 256000.
    max_reads_queued (int): Reads, or batches of reads, queued for sending; not 0. Default 20.
    max_server_read_failures (int): How many times a read may be in flight when the connection
        breaks before it is no longer resubmitted. Default 10.
    priority (read_priority): Priority of the client and of its reads. Default medium_priority.
    move_enabled (bool): Return move data. Default False.
    barcode_kits (str or list of str): Barcode kits to use. Default no barcoding.
    require_barcodes_both_ends (bool): Require barcodes at both ends of a read. Default False.
    enable_trim_barcodes (bool): Trim barcodes. Default False.
    trim_adapters (bool): Trim adapters. Default False.
    trim_primers (bool): Trim primers. Default False.
    align_ref (str or os.PathLike): Index file to use for alignment. Default no alignment.
    bed_file (str or os.PathLike): BED file to use with alignment. Default none.
    barcode_list (str or list of str): Barcodes to filter against. Default no restriction.
    pair_by_channel (bool): Cache reads by channel for duplex pairing. Default False (cache by
        time).
    chunk_size (int): Chunk size for adaptive sampling: the length reads are truncated to.
    estimate_poly_a (bool): Estimate the length of polyA/T tails.
    poly_a_config (str or os.PathLike): Custom polyA/T configuration file.

Returns:
    success: The parameters have been set.
    already_connected: The parameters cannot be changed after the client is connected to the
        server (any worker thread not disconnected, the error state included); nothing is set.
    failed: The parameter dict was not formatted correctly (an unknown key, a value of another
        type or out of range), in which case nothing is set and a RuntimeWarning names the key
        and why, or the clients refused a value (a query_timeout of 0, a max_message_size out of
        its range, a max_reads_queued of 0, a priority other than the three members), in which
        case nothing is set either and a RuntimeWarning names the key and the value and says
        why.)";

// Reports one worker thread, so it can disagree with the others. If the second of three threads
// fails in connect(), the first is disconnected again and the status reads disconnected, while
// get_error_message() holds the error of the second.
const char* const GET_STATUS_DOC = R"(Get the status of the client.

Returns:
    status: The status of the first worker thread, for example:
        connected: Connected to the server; reads may be passed.
        disconnected: Not connected: before connect(), after finish() or disconnect().
        error_state: Connecting failed or the connection ended with an error; see
            get_error_message(). Call disconnect() before connecting again.)";

// Covers all worker threads, unlike the status, which makes it the one to ask after a failed
// connect() with several threads.
const char* const GET_ERROR_MESSAGE_DOC = R"(Get the error message, if any.

Returns:
    str: The error messages of the worker threads in the error state, one per line; empty when
        there is none.)";

// An instance method although the document spans the whole process: two clients in one process
// both find themselves and each other in it. The state of the server is a separate, static query.
const char* const GET_INTERNAL_STATE_DOC = R"(For diagnostics/debugging use only.

Returns:
    str: The internal state of every client of the process, as one JSON document.)";

// The result codes fall into two groups for a caller: timed_out comes after the retries are used
// up, the other failures come at once because they are not retried. After either, the error state
// has to be cleared with disconnect(), or the next connect() answers failed whatever the server
// does.
const char* const CONNECT_DOC = R"(Connect to basecall server.

Connects every worker thread in turn and returns once all are connected or one has failed.
While the attempts time out (no server answers at the address), they are repeated for
reconnect_timeout seconds (default 300) before timed_out is returned; see set_params().
Ctrl-C (SIGINT) raises KeyboardInterrupt within about half a second and leaves every worker
thread disconnected, without waiting for the server's replies.

Returns:
    success: Connected.
    already_connected: Already connected; nothing changes.
    failed, timed_out, invalid_response, bad_request, bad_reply,
    basecall_config_unavailable, barcode_kit_unavailable, align_index_unavailable,
    bed_file_unavailable, invalid_aligner_options, file_load_timeout: Connecting failed. The
        worker thread that failed is left in the error state (see get_error_message()), the
        ones connected before it are disconnected again; call disconnect() before connecting
        again. failed is also the answer while a worker thread is in the error state, and for
        an address the client cannot connect to (such as "tcp://host:port": the client adds
        the tcp:// itself), whose error message names the address and the forms it takes.
        failed comes with a RuntimeWarning naming the worker thread and why.

Raises:
    RuntimeError: align_ref or bed_file is a relative path that cannot be resolved.)";

// The read keys and the wait, which pass_read and pass_reads share.
#define READ_KEYS_DOC \
    "        read_tag (int): A number from 0 to 4294967295 that identifies the read in this client,\n" \
    "            whichever worker thread takes it. It stays in use until the read has been collected\n" \
    "            with get_completed_reads(): a read passed with it before then (a short read too,\n" \
    "            also after a disconnect() and connect()) is a bad_read.\n" \
    "        read_id (str): The read id, which also names the read's SAM line: 1 to 254 bytes of\n" \
    "            UTF-8, without control characters (tab, line breaks and the like), and not\n" \
    "            beginning with '@'. Spaces are taken.\n" \
    "        raw_data (numpy.ndarray): One-dimensional int16 array of the raw signal.\n" \
    "        daq_offset (float): Offset of the raw signal.\n" \
    "        daq_scaling (float): Scaling of the raw signal.\n" \
    "        sampling_rate (float): Sampling rate of the raw signal.\n" \
    "        start_time (int): Start time of the read, in samples.\n" \
    "      and the optional keys channel (int), mux (int), duration (int) and run_id (str). Other\n" \
    "      keys are ignored. An int may also be a NumPy integer and a float any NumPy floating\n" \
    "      scalar. An int beyond what its key takes (a negative start_time) raises RuntimeError\n" \
    "      naming the key and the range.\n" \
    "    wait_duration_ms (int): How long to wait for queue space, in milliseconds. 0, the default,\n" \
    "        waits as long as the pass_read_timeout parameter says (default 0, which does not\n" \
    "        block); a negative value raises ValueError.\n"

// Ordinary literals here, because a macro name inside a raw literal would stay plain text;
// adjacent literals are joined at compile time, which is also why READ_KEYS_DOC is a macro and not
// a constant. Keep the space between a literal and a macro name: without it the name is read as a
// literal suffix. As a wait of 0 means the pass_read_timeout parameter, a client with that set to
// 500 waits 500 ms by default, and the shortest wait it can ask for per call is 1 ms.
const char* const PASS_READ_DOC =
    "Pass a read to the server.\n\n"
    "Reads are handed to the worker threads in rotation; a read whose tag is in use goes to the\n"
    "worker thread that holds the tag, which refuses it. The raw data is copied, so the array may\n"
    "be reused at once. Ctrl-C while waiting for queue space raises KeyboardInterrupt within about\n"
    "half a second; the read has then not been passed.\n\n"
    "Args:\n"
    "    read (dict): The read, with the required keys\n" READ_KEYS_DOC
    "\nReturns:\n"
    "    read_accepted: The read has been queued.\n"
    "    not_accepting_reads: Not connected, or finish() has been called.\n"
    "    queue_full: There was no queue space in time.\n"
    "    bad_read: The read dict was not valid, or its read tag is in use; a RuntimeWarning names\n"
    "        the key, or the read, and why.";

// Rotation goes by call, not by read: with two worker threads, a list of 500 reads followed by a
// list of 3 gives one thread 500 reads and the other 3. Since a list is taken whole or not at all,
// a caller that gets queue_full or bad_read can pass the same list again, corrected if need be,
// without creating duplicates.
const char* const PASS_READS_DOC =
    "Pass a list of reads to the server.\n\n"
    "All reads of the list go through one worker thread, all or none; the next call takes the next\n"
    "worker thread, or the one holding tags of the list still in use, which refuses it. Elements\n"
    "that are not dicts are passed through dict() first. The raw data is copied, so the arrays may\n"
    "be reused at once. Ctrl-C while waiting for queue space raises KeyboardInterrupt within about\n"
    "half a second; no read has then been passed.\n\n"
    "Args:\n"
    "    reads (list of dict): The reads, each with the required keys\n" READ_KEYS_DOC
    "\nReturns:\n"
    "    read_accepted: The reads have been queued.\n"
    "    not_accepting_reads: Not connected, or finish() has been called.\n"
    "    queue_full: There was no queue space in time.\n"
    "    bad_read: A read dict was not valid, its read tag is in use (in any worker thread), or two\n"
    "        reads of the list share a read tag; no read has been passed. A RuntimeWarning names\n"
    "        the read (its index or tag), the key and why.";

// The nesting keeps the parts of a split read together: two finished reads, the second split in
// two, come back as [[a], [b1, b2]]. The length limit is exclusive: a read of 99 samples comes
// back uncalled, one of 100 is sent. Python's quotes need no escaping here because the literal is
// raw.
const char* const GET_COMPLETED_READS_DOC = R"(Get completed reads.

Returns:
    list of lists of dict: One inner list per submitted read, holding that read's results: of
        length 1 when the server did not split the read, otherwise one dict per part. Each dict
        has the keys read_tag, sub_tag, priority, metadata (dict) and datasets (dict of numpy
        arrays, and str for sequence and qstring). A read with alignment data or
        base-modification probabilities has its SAM lines under "alignment_sam_record" in its
        metadata. Reads shorter than 100 samples are not sent to the server: they come back
        uncalled, without sequence or quality string. Empty when no read is complete.
        Text that is not UTF-8 comes back decoded with surrogateescape, so that
        .encode("utf-8", "surrogateescape") gives the server's bytes, with a RuntimeWarning
        naming the read and the key. A read that cannot be converted otherwise does not hold
        up the others: it comes back without its SAM lines, or is left out when its dict
        cannot be made, with a RuntimeWarning.)";

// The time-out is one budget, not one per worker thread: timeout=10 with four threads ends after
// about 10 s, not 40. It is in seconds, while the waits of pass_read() and of the server queries
// are in milliseconds. After not_ready the reads are still to be collected, so a caller should go
// on to get_completed_reads().
const char* const FINISH_DOC = R"(Blocks until all reads are finished processing.

No further reads are accepted; the connection ends once the reads are done. Ctrl-C (SIGINT)
raises KeyboardInterrupt within about half a second; the connection then goes on without
taking reads, and disconnect() hands back the reads not yet completed.

Args:
    timeout (int): Seconds to wait at most, for all worker threads together; 0, the default,
        means no time-out. A negative value raises RuntimeError.

Returns:
    success: All reads have been processed.
    not_ready: Reads were left unprocessed when the time-out passed or the connection ended, or
        the server lost reads: they come back through get_completed_reads() without results.
    failed: The connection is in the error state, or ended in an error while finishing.
    no_connection: Not connected.
    With not_ready and failed a RuntimeWarning per worker thread says why: the connection's
    error, and how many reads came back without results, why (lost by the server, given up
    after repeated server failures, still held when the connection ended) and which, the first
    ten by read tag and read id.)";

// The order for a restart follows from this text: disconnect(), then get_completed_reads() to
// fetch what was still held, then connect(), since the held reads are available only until that
// next connect(). After a KeyboardInterrupt a second disconnect() comes first, to wait for the
// threads that are still stopping.
const char* const DISCONNECT_DOC = R"(Disconnect from the server.

Stops at once and returns the client to the disconnected state, also from the error state,
which clears the error message. The worker threads stop side by side, all within about one
query_timeout whatever the server does; Ctrl-C (SIGINT) raises KeyboardInterrupt within about
half a second, leaving the worker threads stopping without waiting for the server's reply
(call disconnect() again to wait for them). Reads still held come back through
get_completed_reads() without results, until the next connect(). Must be called before
reconnecting after an error.

Returns:
    success: Disconnected.
    no_connection: Already disconnected.)";

// The value comes first and the result second, the same order the server queries use, so callers
// can unpack them all alike. An empty dict goes with any result but success.
const char* const GET_BASECALLING_CONFIG_DOC = R"(Get the basecalling configuration of the connection.

Returns:
    tuple (dict, result): The configuration (config_name, model_version_id, duplex), empty
        unless the result is success; success, or no_connection before the first connect().
        Text that is not UTF-8 comes back decoded with surrogateescape, with a RuntimeWarning
        naming the key.)";

// An empty header together with success is a regular answer, meaning that no alignment index was
// loaded; only the result tells it from a missing connection.
const char* const GET_ALIGNMENT_SAM_HEADER_DOC = R"(Get the SAM header of the alignment index.

Returns:
    tuple (str, result): The SAM header of the alignment index the server loaded (empty
        without one), decoded with surrogateescape where it is not UTF-8 (with a
        RuntimeWarning); success, or no_connection before the first connect().)";

// Shared by the static queries, whose time-out applies twice: with timeout=500 the connection may
// take 4 x 500 ms = 2 s and the query another 2 s, so a call can last about 4 s. The macro ends in
// a line break, so the "\nReturns:" after it leaves one blank line between the sections.
#define SERVER_QUERY_ARGS \
    "Args:\n" \
    "    address (str): The address the server listens on: \"ipc://...\" or \"inproc://...\" as it\n" \
    "        stands, host:port (without tcp://, which the client adds), or a bare port on the local\n" \
    "        host. A NUL in it raises ValueError.\n" \
    "    timeout (int): Milliseconds of one wait for the server, 0 to 4294967295; the connection and\n" \
    "        the query each wait up to four times as long. Ctrl-C (SIGINT) while waiting raises\n" \
    "        KeyboardInterrupt within about half a second.\n"
// Starts with its own indentation, so the literal in front of it has to end in a line break, or
// the success entry would run on in the same line.
#define SERVER_QUERY_CODES \
    "    success: The server answered.\n" \
    "    failed, bad_reply, bad_request, invalid_response, timed_out: The query failed. failed\n" \
    "        (an address the client cannot connect to, for one) comes with a RuntimeWarning that\n" \
    "        says why.\n"

// None stands for a query without an answer, which keeps it apart from an empty list, a server
// that knows no kits.
const char* const GET_BARCODE_KITS_DOC = "Get the barcode kits the server knows.\n\n" SERVER_QUERY_ARGS
                                         "\nReturns:\n"
                                         "    tuple (list of dict or None, result): One dict per kit with kit_name,\n"
                                         "    first_index, last_index and is_both_ends; None unless success.\n" SERVER_QUERY_CODES;

// The lifetime and period counters sit at the top level of the dict; the counts per client are one
// level down, in the client_statistics list.
const char* const GET_SERVER_STATS_DOC = "Get the read statistics of the server.\n\n" SERVER_QUERY_ARGS
                                         "\nReturns:\n"
                                         "    tuple (dict or None, result): lifetime_reads_in, lifetime_reads_out,\n"
                                         "    period_reads_in, period_reads_out and client_statistics, a list with\n"
                                         "    input_read_count and output_read_count per client; None unless success.\n"
                                         SERVER_QUERY_CODES;

// Differs from the other server queries on failure: the first element is then a fixed sentence,
// not None. A caller has to look at the result before parsing it, as that sentence is not JSON and
// a test for None would let it through.
const char* const GET_SERVER_INFORMATION_DOC =
    "Get information about the server.\n\n" SERVER_QUERY_ARGS
    "\nReturns:\n"
    "    tuple (str, result): On success a JSON document of server information (versions,\n"
    "    processing mode, loaded alignment references and BED files, compute devices);\n"
    "    otherwise \"No information available\".\n" SERVER_QUERY_CODES;

// Static and given an address, so it reports on the server at that address; get_internal_state()
// reports on the clients of this process and asks no address.
const char* const GET_SERVER_INTERNAL_STATE_DOC = "For diagnostics/debugging use only.\n\n"
                                                  "Get the internal state of the server.\n\n" SERVER_QUERY_ARGS
                                                  "\nReturns:\n"
                                                  "    tuple (str or None, result): The server's internal state as JSON;\n"
                                                  "    None unless success.\n" SERVER_QUERY_CODES;

// Three separate numbers, not text, so that versions compare correctly as tuples: (7, 10, 0) is
// above (7, 9, 0), while the strings would sort the other way.
const char* const GET_SOFTWARE_VERSION_DOC = R"(Get the software version that the library was compiled from.

Returns:
    tuple (int, int, int): The major, minor and patch numbers.)";

// Kept apart from the software version, because the two are numbered independently of each other.
const char* const GET_PROTOCOL_VERSION_DOC = R"(Get the protocol version that the server client is using.

Returns:
    tuple (int, int, int): The major, minor and patch numbers.)";

// The native object behind `self`. pybind11 hands a method of an object whose __init__ has not
// run (SeqRelay.__new__(SeqRelay)) uninitialised memory, so the holder is asked instead: TypeError
// for such an object, as for an object of another type.
SeqRelayPy& native_of(py::handle self) {
    // The lambdas of method() take self as a plain py::object, which pybind11 accepts for any
    // value, so its own type check no longer applies. This one replaces it: SeqRelay.connect(5)
    // ends here with a TypeError. It has to come first, since the cast below holds only for
    // objects of a pybind11 class.
    if (!py::isinstance<SeqRelayPy>(self)) {
        throw py::type_error(std::string("expected a SeqRelay object, not ") + Py_TYPE(self.ptr())->tp_name);
    }
    // Objects of pybind11 classes, and of Python classes derived from them, begin with this
    // structure, which records for each C++ base where its value and holder lie.
    auto* const instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    // Looked up by type and not taken from the first slot, because a Python class may derive from
    // SeqRelay and another bound class at once and then has a slot for each.
    const auto holder = instance->get_value_and_holder(py::detail::get_type_info(typeid(SeqRelayPy)));
    // The flag is set once a constructor has succeeded, so it also covers an __init__ that raised.
    // An object made with __new__ whose __init__ is then called with num_threads=0 gets a
    // RuntimeError there and is still refused here afterwards.
    if (!holder.holder_constructed()) {
        throw py::type_error("SeqRelay object is not initialised: create it with SeqRelay(address, config)");
    }
    // A borrowed reference: the Python object owns the native one, so it is valid only while self
    // is alive. The lambdas hold self for the length of the call.
    return *holder.value_ptr<SeqRelayPy>();
}

// Result and Args are deduced from the member pointer, so the lambda has the parameters of the
// member with self in front, and pybind11 derives the Python conversions from them. For
// client.finish(5) the lambda gets the client and 5, and calls finish(5) on the native object. The
// py::arg annotations at the registration name only the parameters after self, which pybind11
// counts by itself.
template <typename Result, typename... Args>
auto method(Result (SeqRelayPy::*call)(Args...)) {
    // The member pointer is captured by value because the lambda outlives this function: pybind11
    // stores it for the life of the bound method.
    return [call](const py::object& self, Args... args) {
        // std::forward passes reference parameters on as references and moves those taken by
        // value, so a Python handle or a string is not copied a second time. Exceptions, those of
        // native_of() included, pass through to pybind11, which turns them into Python ones.
        return (native_of(self).*call)(std::forward<Args>(args)...);
    };
}

// A pointer to a const member is a type of its own that the template above does not match. With
// both in place the registration writes method(&SeqRelayPy::name) for either kind.
template <typename Result, typename... Args>
auto method(Result (SeqRelayPy::*call)(Args...) const) {
    // The same steps as above; native_of() gives a non-const reference, on which a const member
    // can be called as well.
    return [call](const py::object& self, Args... args) {
        return (native_of(self).*call)(std::forward<Args>(args)...);
    };
}

}  // namespace

// Runs once, while the module is set up and with the interpreter lock held: pybind11 raises an
// error when the same C++ type is registered a second time.
py::object register_client_class(py::module_& module) {
    // The holder owns the native object, so when the Python object goes away the deletion runs
    // through SeqRelayPyDeleter and not a plain delete. It starts with the interpreter lock held,
    // as Python frees objects under it.
    py::class_<SeqRelayPy, std::unique_ptr<SeqRelayPy, apps::SeqRelayPyDeleter>> client_class(module, "SeqRelay");
    // No call guard is given, so each bound function starts with the interpreter lock held, and
    // one that blocks must release it itself to let other Python threads run. The names in py::arg
    // are part of the interface, since callers may pass them as keywords. The default values are
    // converted right here, at registration; being plain ints, they need no other type registered
    // before. The static functions go in without method(), as they have no self to check.
    client_class
        .def(py::init<const std::string&, const std::string&, int>(), py::arg("address"), py::arg("config"),
             py::arg("num_threads") = 1, INIT_DOC)
        .def("set_params", method(&SeqRelayPy::set_params), py::arg("params"), SET_PARAMS_DOC)
        .def("get_status", method(&SeqRelayPy::get_status), GET_STATUS_DOC)
        .def("get_error_message", method(&SeqRelayPy::get_error_message), GET_ERROR_MESSAGE_DOC)
        .def("get_internal_state", method(&SeqRelayPy::get_internal_state), GET_INTERNAL_STATE_DOC)
        .def("connect", method(&SeqRelayPy::connect), CONNECT_DOC)
        .def("pass_read", method(&SeqRelayPy::pass_read), py::arg("read"), py::arg("wait_duration_ms") = 0,
             PASS_READ_DOC)
        .def("pass_reads", method(&SeqRelayPy::pass_reads), py::arg("reads"), py::arg("wait_duration_ms") = 0,
             PASS_READS_DOC)
        .def("get_completed_reads", method(&SeqRelayPy::get_completed_reads), GET_COMPLETED_READS_DOC)
        .def("finish", method(&SeqRelayPy::finish), py::arg("timeout") = 0, FINISH_DOC)
        .def("disconnect", method(&SeqRelayPy::disconnect), DISCONNECT_DOC)
        .def("get_basecalling_config", method(&SeqRelayPy::get_basecalling_config), GET_BASECALLING_CONFIG_DOC)
        .def("get_alignment_sam_header", method(&SeqRelayPy::get_alignment_sam_header), GET_ALIGNMENT_SAM_HEADER_DOC)
        .def("__repr__", method(&SeqRelayPy::repr))
        .def_static("get_barcode_kits", &get_barcode_kits, py::arg("address"), py::arg("timeout"),
                    GET_BARCODE_KITS_DOC)
        .def_static("get_server_stats", &get_server_stats, py::arg("address"), py::arg("timeout"),
                    GET_SERVER_STATS_DOC)
        .def_static("get_server_information", &get_server_information, py::arg("address"), py::arg("timeout"),
                    GET_SERVER_INFORMATION_DOC)
        .def_static("get_server_internal_state", &get_server_internal_state, py::arg("address"),
                    py::arg("timeout"), GET_SERVER_INTERNAL_STATE_DOC)
        .def_static("get_software_version", &get_software_version, GET_SOFTWARE_VERSION_DOC)
        .def_static("get_protocol_version", &get_protocol_version, GET_PROTOCOL_VERSION_DOC);
    // Returned as a plain object, so a caller can add attributes to the class without knowing its
    // holder type. The module keeps its own reference under the name SeqRelay.
    return client_class;
}

}  // namespace pyrelay
