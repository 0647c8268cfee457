"""The client class without a server: construction, the answers before connecting, argument
checks, parameters and versions."""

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
        # A key that is not text is a cast error.
        (lambda c: c.pass_read({**make_read(1), 5: 1}), RuntimeError, r"^Unable to cast"),
        (lambda c: c.pass_read(make_read(1, start_time=-1)), RuntimeError, r"^Unable to cast"),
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
        (lambda c: SeqRelay.get_server_information(address="ipc:///tmp/none.sock", timeout=10),
         TypeError, None),
    ],
)
def test_argument_errors(client, call, error, text):
    with pytest.raises(error, match=text):
        call(client)


def test_invalid_read_with_a_negative_wait_is_a_bad_read_not_an_error(client):
    assert client.pass_read(make_read(1, read_id=""), -1) == SeqRelay.bad_read
    assert client.pass_reads([make_read(1), make_read(2, raw_data=[1, 2])], -1) == SeqRelay.bad_read


def test_pass_reads_takes_any_mapping_that_dict_accepts(client):
    # Valid reads: the unconnected client refuses them after the conversion.
    reads = [list(make_read(1).items()), make_read(2)]
    assert client.pass_reads(reads) == SeqRelay.not_accepting_reads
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
        ({"barcode_kits": ["kit_24_dual", "kit_12"]}, SUCCESS, {"m_barcode_kits": "kit_24_dual kit_12"}),
        ({"barcode_kits": "kit_24_dual"}, SUCCESS, {"m_barcode_kits": "kit_24_dual"}),
        ({"barcode_kits": ["kit_24_dual", 3]}, FAILED, {}),
        # Text parameters take any value that is neither str nor list as the empty text.
        ({"barcode_kits": None}, SUCCESS, {"m_barcode_kits": ""}),
        ({"barcode_kits": 5}, SUCCESS, {"m_barcode_kits": ""}),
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


def test_versions():
    software = SeqRelay.get_software_version()
    assert isinstance(software, tuple) and len(software) == 3
    assert all(isinstance(number, int) and number >= 0 for number in software)
    assert SeqRelay.get_protocol_version() == (21, 0, 0)


def test_queries_without_a_server_time_out():
    address = f"ipc:///tmp/pyrelay_offline_{uuid.uuid4().hex}.sock"
    assert SeqRelay.get_barcode_kits(address, 50) == (None, SeqRelay.timed_out)
    assert SeqRelay.get_server_stats(address, 50) == (None, SeqRelay.timed_out)
    assert SeqRelay.get_server_information(address, 50) == ("No information available", SeqRelay.timed_out)
    assert SeqRelay.get_server_internal_state(address, 50) == (None, SeqRelay.timed_out)
