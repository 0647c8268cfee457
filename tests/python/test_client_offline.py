"""The client class without a server: construction, the answers before connecting, argument
checks, parameters and versions."""

import os
import pathlib
import uuid

import numpy as np
import pytest

from relay_support import SeqRelay, client_sections, make_read

METHODS_WITH_DOCUMENTATION = {
    "__init__": "Constructor for clients of a basecall service at the specified address.",
    "set_params": "Parameter setter for connection to the server.",
    "get_status": "Get the status of the client.",
    "get_error_message": "Get the error message, if any.",
    "get_internal_state": "For diagnostics/debugging use only.",
    "connect": "Connect to basecall server.",
    "pass_read": "Pass a read to the server.",
    "pass_reads": "Pass a list of reads to the server.",
    "get_completed_reads": "Get completed reads.",
    "finish": "Blocks until all reads are finished processing.",
    "disconnect": "Disconnect from the server.",
    "get_basecalling_config": "Get the basecalling configuration of the connection.",
    "get_alignment_sam_header": "Get the SAM header of the alignment index.",
    "get_barcode_kits": "Get the barcode kits the server knows.",
    "get_server_stats": "Get the read statistics of the server.",
    "get_server_information": "Get information about the server.",
    "get_server_internal_state": "For diagnostics/debugging use only.",
    "get_software_version": "Get the software version that the library was compiled from.",
    "get_protocol_version": "Get the protocol version that the server client is using.",
}

STATIC_METHODS = [
    "get_barcode_kits",
    "get_server_stats",
    "get_server_information",
    "get_server_internal_state",
    "get_software_version",
    "get_protocol_version",
]


class FileName:
    """An os.PathLike of its own, as a program may define one."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture
def address():
    # No server listens here; the address also tells this test's clients apart in the
    # process-wide internal-state report.
    return f"ipc:///tmp/pyrelay_offline_{uuid.uuid4().hex}.sock"


@pytest.fixture
def client(address):
    return SeqRelay(address, "cfg_dna_fast")


def the_section(client, address):
    (section,) = client_sections(client, address)
    return section


def test_methods_are_documented_and_the_queries_are_static():
    for name, first_line in METHODS_WITH_DOCUMENTATION.items():
        documentation = getattr(SeqRelay, name).__doc__
        assert first_line in documentation, name
    assert SeqRelay.__doc__ is None
    for name in STATIC_METHODS:
        assert isinstance(vars(SeqRelay)[name], staticmethod)


@pytest.mark.parametrize("num_threads", [0, 101, -1])
def test_constructor_refuses_client_counts_outside_1_to_100(address, num_threads):
    with pytest.raises(RuntimeError, match=r"^Invalid number of worker threads specified\.$"):
        SeqRelay(address, "cfg_dna_fast", num_threads)


@pytest.mark.parametrize(
    "nul_address,config,text",
    [
        (True, "cfg_dna_fast", "^address holds a NUL character"),
        (False, "cfg_dna_fast\0x", "^config holds a NUL character"),
        (False, "cfg_dna_fast:>client_name=x", "^config holds ':>'"),
    ],
)
def test_constructor_refuses_text_the_connection_cannot_carry(address, nul_address, config, text):
    with pytest.raises(ValueError, match=text):
        SeqRelay(address + "\0x" if nul_address else address, config)


def test_server_queries_refuse_an_address_holding_a_nul():
    for query in (SeqRelay.get_barcode_kits, SeqRelay.get_server_stats, SeqRelay.get_server_information,
                  SeqRelay.get_server_internal_state):
        with pytest.raises(ValueError, match="^address holds a NUL character"):
            query("ipc:///tmp/none\0.sock", 10)


@pytest.mark.parametrize("num_threads", [1, 2, 100])
def test_new_object_is_disconnected_with_one_repr_line_per_client(address, num_threads):
    client = SeqRelay(address=address, config="cfg_dna_fast", num_threads=num_threads)
    assert client.get_status() == SeqRelay.disconnected
    assert client.get_error_message() == ""
    assert repr(client) == "\n".join(["SeqRelay(status=disconnected)"] * num_threads)
    assert len(client_sections(client, address)) == num_threads


def test_constructor_default_is_one_client(address):
    assert repr(SeqRelay(address, "cfg_dna_fast")) == "SeqRelay(status=disconnected)"


def test_calls_before_connect_answer_without_a_connection(client):
    assert client.finish() == SeqRelay.no_connection
    assert client.disconnect() == SeqRelay.no_connection
    assert client.get_basecalling_config() == ({}, SeqRelay.no_connection)
    assert client.get_alignment_sam_header() == ("", SeqRelay.no_connection)
    assert client.pass_read(make_read(1)) == SeqRelay.not_accepting_reads
    assert client.pass_reads([make_read(2), make_read(3)]) == SeqRelay.not_accepting_reads
    assert client.get_completed_reads() == []
    assert client.get_status() == SeqRelay.disconnected


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda c: c.pass_read(make_read(1), -1), ValueError,
         r"^wait_duration_ms\. Must be greater than or equal to zero\.$"),
        (lambda c: c.pass_reads([make_read(1)], -1), ValueError,
         r"^wait_duration_ms\. Must be greater than or equal to zero\.$"),
        (lambda c: c.finish(-1), RuntimeError, r"^Negative timeout specified for finish\(\) method\.$"),
        (lambda c: c.finish(timeout=-5), RuntimeError, r"^Negative timeout specified"),
        # A key that is not text, or an int beyond its conversion, is a cast error naming it.
        (lambda c: c.pass_read({**make_read(1), 5: 1}), RuntimeError, r"^Read dict key 5 is not text"),
        (lambda c: c.pass_read(make_read(1, start_time=-1)), RuntimeError,
         r"^'start_time' is -1, outside 0\.\.18446744073709551615$"),
        # Refused by the argument conversion before the method runs.
        (lambda c: c.pass_read([make_read(1)]), TypeError, None),
        (lambda c: c.pass_reads((make_read(1),)), TypeError, None),
        (lambda c: c.pass_read(make_read(1), 2**31), TypeError, None),
        (lambda c: c.pass_read(make_read(1), 1.5), TypeError, None),
        (lambda c: c.finish(2**31), TypeError, None),
        (lambda c: c.set_params([("client_name", "x")]), TypeError, None),
        # Elements of a read list go through dict(), whose own error passes through.
        (lambda c: c.pass_reads([make_read(1), 5]), TypeError, r"not iterable"),
        (lambda c: SeqRelay.get_barcode_kits("ipc:///tmp/none.sock", -1), TypeError, None),
        (lambda c: SeqRelay.get_server_stats("ipc:///tmp/none.sock", 2**32), TypeError, None),
        # The keywords are address and timeout, as documented.
        (lambda c: SeqRelay.get_server_information(address="ipc:///tmp/none.sock", timeout_ms=10),
         TypeError, None),
    ],
)
def test_argument_errors(client, call, error, text):
    with pytest.raises(error, match=text):
        call(client)


def test_invalid_read_with_a_negative_wait_is_a_bad_read_not_an_error(client):
    with pytest.warns(RuntimeWarning, match="^pass_read: read refused: 'read_id' is empty$"):
        assert client.pass_read(make_read(1, read_id=""), -1) == SeqRelay.bad_read
    with pytest.warns(RuntimeWarning, match="^pass_reads: read 1 refused: 'raw_data' must be"):
        assert client.pass_reads([make_read(1), make_read(2, raw_data=[1, 2])], -1) == SeqRelay.bad_read


def test_pass_reads_takes_any_mapping_that_dict_accepts(client):
    # Valid reads: the unconnected client refuses them after the conversion.
    reads = [list(make_read(1).items()), make_read(2)]
    assert client.pass_reads(reads) == SeqRelay.not_accepting_reads
    with pytest.warns(RuntimeWarning, match="^pass_reads: read 0 refused: 'read_id' is empty$"):
        assert client.pass_reads([list(make_read(3, read_id="").items())]) == SeqRelay.bad_read


# Each case: parameters, the expected result, and the settings expected afterwards in the
# client's section of the internal-state report. The client starts from PRESET.
PRESET = {
    "barcode_kits": "kit_96_single",
    "move_enabled": True,
    "query_timeout": 1500,
}
DEFAULTS = {
    "m_barcode_kits": "kit_96_single",
    "m_enable_moves": True,
    "m_timeout": 1500,
    "m_block_size": 256000,
    "m_max_reads_queued": 20,
    "m_server_file_load_timeout": 180,
    "m_bed_file": "",
    "m_minimap2_opt_string": "",
    "m_pair_by_channel": False,
    "priority": 1,
}
SUCCESS = SeqRelay.success
FAILED = SeqRelay.failed


@pytest.mark.filterwarnings("ignore:set_params:RuntimeWarning")
@pytest.mark.parametrize(
    "params,result,settings",
    [
        ({}, SUCCESS, {}),
        ({"query_timeout": 1000}, SUCCESS, {"m_timeout": 1000}),
        ({"query_timeout": 4294967295}, SUCCESS, {"m_timeout": 4294967295}),
        ({"query_timeout": 4294967296}, FAILED, {}),
        ({"query_timeout": -1}, FAILED, {}),
        ({"query_timeout": 1.5}, FAILED, {}),
        ({"query_timeout": "1000"}, FAILED, {}),
        # Every exchange would time out at once: the clients refuse it.
        ({"query_timeout": 0}, FAILED, {}),
        ({"server_file_load_timeout": 60}, SUCCESS, {"m_server_file_load_timeout": 60}),
        ({"max_message_size": 1000}, SUCCESS, {"m_block_size": 1000}),
        ({"max_message_size": 2**28}, SUCCESS, {"m_block_size": 2**28}),
        # Sizes after which no read could pass are refused by the clients.
        ({"max_message_size": 999}, FAILED, {}),
        ({"max_message_size": 2**40}, FAILED, {}),
        ({"max_message_size": -5}, FAILED, {}),
        ({"max_reads_queued": 0}, FAILED, {}),
        # A refusal leaves every client as it was, priority included.
        ({"priority": SeqRelay.low_priority, "max_message_size": 1, "max_reads_queued": 7}, FAILED, {}),
        ({"max_reads_queued": np.int64(3)}, SUCCESS, {"m_max_reads_queued": 3}),
        ({"max_reads_queued": np.uint8(4)}, SUCCESS, {"m_max_reads_queued": 4}),
        ({"max_reads_queued": np.float64(3)}, FAILED, {}),
        ({"server_file_load_timeout": np.int64(-1)}, FAILED, {}),
        ({"barcode_kits": ["kit_24_dual", "kit_12"]}, SUCCESS, {"m_barcode_kits": "kit_24_dual kit_12"}),
        ({"barcode_kits": "kit_24_dual"}, SUCCESS, {"m_barcode_kits": "kit_24_dual"}),
        ({"barcode_kits": ["kit_24_dual", 3]}, FAILED, {}),
        # None leaves a text parameter empty; other types are refused.
        ({"barcode_kits": None}, SUCCESS, {"m_barcode_kits": ""}),
        ({"barcode_kits": 5}, FAILED, {}),
        ({"barcode_kits": b"kit_12"}, FAILED, {}),
        # Files may be named by an os.PathLike.
        ({"bed_file": pathlib.PurePosixPath("/data/regions.bed")}, SUCCESS, {"m_bed_file": "/data/regions.bed"}),
        ({"bed_file": FileName("/data/other.bed")}, SUCCESS, {"m_bed_file": "/data/other.bed"}),
        ({"bed_file": FileName(b"/data/bytes.bed")}, SUCCESS, {"m_bed_file": "/data/bytes.bed"}),
        ({"minimap_opt_string": pathlib.PurePosixPath("-k")}, FAILED, {}),
        # What the connection string cannot carry.
        ({"minimap_opt_string": "-k 15\0-w 5"}, FAILED, {}),
        ({"bed_file": "/data/a>b.bed"}, FAILED, {}),
        ({"minimap_opt_string": "-k 15"}, SUCCESS, {"m_minimap2_opt_string": "-k 15"}),
        ({b"bed_file": "/data/regions.bed"}, SUCCESS, {"m_bed_file": "/data/regions.bed"}),
        ({"move_enabled": None}, SUCCESS, {"m_enable_moves": False}),
        ({"move_enabled": 0}, SUCCESS, {"m_enable_moves": False}),
        ({"move_enabled": "no"}, FAILED, {}),
        ({"pair_by_channel": True}, SUCCESS, {"m_pair_by_channel": True}),
        ({"priority": SeqRelay.low_priority}, SUCCESS, {"priority": 2}),
        ({"priority": SeqRelay.high_priority, "max_reads_queued": 7}, SUCCESS,
         {"priority": 0, "m_max_reads_queued": 7}),
        ({"priority": 2}, FAILED, {}),
        ({"priority": None}, FAILED, {}),
        # Registered options that the client passes to the server as they are.
        ({"chunk_size": 4000, "trim_adapters": True, "poly_a_config": "/data/poly_a.toml"}, SUCCESS, {}),
        # One key that is not accepted, or one value that does not convert, applies nothing.
        ({"barcode_kits": "kit_24_dual", "sequencing_kit": "x"}, FAILED, {}),
        ({"barcode_kits": "kit_24_dual", "chunk_size": -1}, FAILED, {}),
        ({5: 1}, FAILED, {}),
    ],
)
def test_set_params_converts_and_applies_or_changes_nothing(address, params, result, settings):
    client = SeqRelay(address, "cfg_dna_fast", 2)
    assert client.set_params(PRESET) == SeqRelay.success
    assert client.set_params(params) == result
    expected = {**DEFAULTS, **settings}
    for section in client_sections(client, address):
        assert {key: section[key] for key in expected} == expected


# Sizes after which no read could pass; the library refuses them.
@pytest.mark.parametrize(
    "params", [{"max_reads_queued": 0}, {"max_message_size": 0}, {"max_message_size": 2**40 + 1}]
)
def test_set_params_refuses_sizes_that_stop_every_read(address, params):
    client = SeqRelay(address, "cfg_dna_fast", 2)
    assert client.set_params(PRESET) == SeqRelay.success
    # The other entries are not applied either, on any client; a warning says why.
    with pytest.warns(RuntimeWarning, match=rf"^set_params: {next(iter(params))} [0-9]+ refused: "):
        assert client.set_params({"query_timeout": 900, **params}) == SeqRelay.failed
    for section in client_sections(client, address):
        assert {key: section[key] for key in DEFAULTS} == DEFAULTS


# Each case: parameters and the warning that says which key set_params refused, and why.
@pytest.mark.parametrize(
    "params,message",
    [
        ({"sequencing_kit": "x"}, "set_params: 'sequencing_kit': not a parameter"),
        ({5: 1}, "set_params: 5: not text (str, bytes or bytearray)"),
        ({"align_ref": b"/data/ref.idx"}, "set_params: 'align_ref': takes a str or an os.PathLike or a list of str, "
         "not bytes"),
        ({"barcode_kits": pathlib.PurePosixPath("kit_12")}, "set_params: 'barcode_kits': takes a str or a list of "
         "str, not PurePosixPath"),
        ({"client_name": "relay\0probe"}, "set_params: 'client_name': holds a NUL character, which cannot be sent "
         "to the server"),
        ({"barcode_list": ["barcode01", "barcode>02"]}, "set_params: 'barcode_list': holds '>', which separates "
         "the options sent to the server"),
        ({"barcode_kits": ["kit_12", 3]}, "set_params: 'barcode_kits': Could not convert python list to string."),
        ({"query_timeout": 2**32}, "set_params: 'query_timeout': is 4294967296, outside 0..4294967295"),
        ({"max_message_size": -5}, "set_params: 'max_message_size': is -5, outside 0..18446744073709551615"),
        ({"reconnect_timeout": 1.5}, "set_params: 'reconnect_timeout': takes an int, not float"),
        ({"priority": 2}, "set_params: 'priority': takes a SeqRelay.read_priority member, not int"),
        ({"move_enabled": "no"}, "set_params: 'move_enabled': takes a bool, not str"),
    ],
)
def test_set_params_refusal_names_the_key_and_why(client, params, message):
    with pytest.warns(RuntimeWarning) as warnings:
        assert client.set_params(params) == SeqRelay.failed
    assert [str(warning.message)[: len(message)] for warning in warnings] == [message]


def test_set_params_lets_an_interrupt_in_a_conversion_through(client):
    class InterruptedPath:
        def __fspath__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        client.set_params({"align_ref": InterruptedPath()})


def test_set_params_takes_file_names_the_file_system_gives(address):
    # A name that is not UTF-8 reaches the client as the file system's bytes.
    client = SeqRelay(address, "cfg_dna_fast")
    name = os.fsdecode(b"/data/ref_\xff.idx")
    assert client.set_params({"align_ref": name}) == SeqRelay.success


def test_versions_are_the_librarys_numbers():
    assert SeqRelay.get_software_version() == (0, 1, 0)
    assert SeqRelay.get_protocol_version() == (21, 0, 0)


QUERIES_AND_THEIR_FAILED_TEXT = [
    (SeqRelay.get_barcode_kits, None),
    (SeqRelay.get_server_stats, None),
    (SeqRelay.get_server_information, "No information available"),
    (SeqRelay.get_server_internal_state, None),
]


@pytest.mark.parametrize("by_keyword", [False, True])
def test_queries_without_a_server_time_out(by_keyword):
    address = f"ipc:///tmp/pyrelay_offline_{uuid.uuid4().hex}.sock"
    for query, failed_text in QUERIES_AND_THEIR_FAILED_TEXT:
        answer = query(address=address, timeout=50) if by_keyword else query(address, 50)
        assert answer == (failed_text, SeqRelay.timed_out), query.__name__


# The client adds tcp:// itself, so a tcp:// address is one it cannot connect to; the error names
# the address and the forms an address takes.
TCP_ADDRESS = "tcp://127.0.0.1:5555"
UNUSABLE_ADDRESS_TEXT = (
    f"Cannot connect to server address '{TCP_ADDRESS}' (ZeroMQ endpoint 'tcp://{TCP_ADDRESS}': Invalid argument). "
    "A server address is ipc://<path> or inproc://<name>, used as it stands, <host>:<port> for TCP "
    "(tcp:// is added), or a bare <port> on localhost."
)


def test_connect_to_an_unusable_address_names_it():
    client = SeqRelay(TCP_ADDRESS, "cfg_dna_fast", 2)
    with pytest.warns(RuntimeWarning) as warned:
        assert client.connect() == SeqRelay.failed
    assert [str(w.message) for w in warned] == ["connect: client 0: [failed] " + UNUSABLE_ADDRESS_TEXT]
    assert client.get_error_message() == "[failed] " + UNUSABLE_ADDRESS_TEXT
    # Connecting again before disconnecting says why it cannot.
    with pytest.warns(RuntimeWarning, match=r"^connect: client 0: still in the error state \(disconnect first\)"):
        assert client.connect() == SeqRelay.failed
    client.disconnect()
    assert client.get_status() == SeqRelay.disconnected


def test_queries_of_an_unusable_address_say_why(capfd):
    for query, failed_text in QUERIES_AND_THEIR_FAILED_TEXT:
        with pytest.warns(RuntimeWarning) as warned:
            assert query(TCP_ADDRESS, 50) == (failed_text, SeqRelay.failed), query.__name__
        assert [str(w.message) for w in warned] == [f"{query.__name__}: {UNUSABLE_ADDRESS_TEXT}"]
        assert UNUSABLE_ADDRESS_TEXT in capfd.readouterr().err, query.__name__
