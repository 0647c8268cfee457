"""The client class against the test basecall server program: connecting, reads there and back
through one or several clients, called-read contents with their SAM records, server queries,
a server restart, and finishing and disconnecting."""

import concurrent.futures
import contextlib
import itertools
import json
import re
import subprocess
import time
import warnings
from collections import defaultdict

import numpy as np
import pytest

from relay_support import (
    LONG_WAIT_S,
    QUERY_TIMEOUT_MS,
    SERVER_PROGRAM,
    ScratchDirectory,
    SeqRelay,
    ServerProcess,
    client_sections,
    connected_client,
    finish_and_collect,
    make_read,
    signal,
)

INDEX_HEADER = (
    "@HD\tVN:1.6\tSO:unsorted\n"
    "@SQ\tSN:test_contig_1\tLN:1000000\n"
    "@SQ\tSN:test_contig_2\tLN:1000000\n"
)


def tags_of(reads):
    return [read["read_tag"] for read in reads]


def assert_called(read, raw_data):
    """A read the server called: its signal back unchanged, and a sequence with its qualities."""
    datasets = read["datasets"]
    np.testing.assert_array_equal(datasets["raw_data"], raw_data)
    sequence = datasets["sequence"]
    assert isinstance(sequence, str) and re.fullmatch("[ACGT]+", sequence)
    assert len(datasets["qstring"]) == len(sequence) == read["metadata"]["sequence_length"]


def wait_for_reads_on_server(endpoint, count):
    """Until the server has taken `count` reads in since it started."""
    deadline = time.monotonic() + LONG_WAIT_S
    while True:
        stats, result = SeqRelay.get_server_stats(endpoint, QUERY_TIMEOUT_MS)
        if result == SeqRelay.success and stats["lifetime_reads_in"] >= count:
            return
        assert time.monotonic() < deadline, "the server did not receive the reads"


def test_handshake_reports_the_configuration_and_the_server(server):
    client = connected_client(server.endpoint)
    assert client.get_status() == SeqRelay.connected
    assert repr(client) == "SeqRelay(status=connected)"
    assert client.get_error_message() == ""
    config, result = client.get_basecalling_config()
    assert result == SeqRelay.success
    assert list(config.items()) == [
        ("config_name", "cfg_dna_fast"),
        ("duplex", False),
        ("model_version_id", "model_dna_fast@v1.0.0"),
    ]
    assert client.get_alignment_sam_header() == ("", SeqRelay.success)
    assert client.connect() == SeqRelay.already_connected
    assert client.set_params({"client_name": "late"}) == SeqRelay.already_connected


def test_connect_with_an_unknown_configuration_leaves_the_error_state_until_disconnect(server):
    client = SeqRelay(server.endpoint, "cfg_rna_unknown")
    assert client.set_params({"query_timeout": QUERY_TIMEOUT_MS}) == SeqRelay.success
    assert client.connect() == SeqRelay.basecall_config_unavailable
    assert client.get_status() == SeqRelay.error_state
    message = client.get_error_message()
    assert message.startswith("[basecall_config_unavailable] ") and "cfg_rna_unknown" in message
    assert repr(client) == f"SeqRelay(status=error, {message})"
    with pytest.warns(RuntimeWarning) as warnings:
        assert client.connect() == SeqRelay.failed
    assert [str(warning.message) for warning in warnings] == [
        f"connect: still in the error state (disconnect first): {message}"]
    assert client.pass_read(make_read(1)) == SeqRelay.not_accepting_reads
    assert client.set_params({"client_name": "again"}) == SeqRelay.already_connected

    assert client.disconnect() == SeqRelay.success
    assert client.get_status() == SeqRelay.disconnected
    assert client.get_error_message() == ""


def test_single_reads_and_batches_come_back_called(server):
    client = connected_client(server.endpoint)
    for tag in (1, 2):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    assert client.pass_reads([make_read(tag) for tag in range(11, 16)]) == SeqRelay.read_accepted
    reads, groups = finish_and_collect(client)

    assert sorted(tags_of(reads)) == [1, 2, 11, 12, 13, 14, 15]
    assert all(len(group) == 1 for group in groups)
    by_tag = {read["read_tag"]: read for read in reads}
    for tag, read in by_tag.items():
        assert_called(read, signal(4000))
        assert read["sub_tag"] == 0
        assert read["priority"] == SeqRelay.medium_priority
        metadata = read["metadata"]
        assert metadata["read_id"] == metadata["strand_id"] == f"read_{tag}"
        assert metadata["duration"] == 4000
        assert metadata["daq_offset"] == 4.5 and metadata["start_time"] == 1000 * tag
        # Reads without alignment data or modified-base probabilities have no SAM record.
        assert "alignment_sam_record" not in metadata
        assert "movement" not in read["datasets"]
    # Signals of one length give calls of one length, alone or in a batch, each read its own.
    assert len({len(read["datasets"]["sequence"]) for read in reads}) == 1
    assert len({read["datasets"]["sequence"] for read in reads}) == len(reads)


def test_reads_go_to_the_clients_in_rotation(server):
    # Reads shorter than 100 samples come straight back from the client that took them, and
    # completed reads are collected client by client: the groups show the rotation.
    client = connected_client(server.endpoint, num_threads=3)
    for tag in range(1, 7):
        assert client.pass_read(make_read(tag, 50)) == SeqRelay.read_accepted
    assert [tags_of(group) for group in client.get_completed_reads()] == [[1], [4], [2], [5], [3], [6]]

    # Calls that end before a client is called leave the rotation where it was; an empty list
    # takes its turn.
    assert client.pass_read(make_read(7, 50)) == SeqRelay.read_accepted  # client 0
    with pytest.warns(RuntimeWarning):
        assert client.pass_read(make_read(8, 50, read_id="")) == SeqRelay.bad_read
        with pytest.raises(ValueError):
            client.pass_read(make_read(9, 50), -1)
        assert client.pass_reads([make_read(10, 50), make_read(11, 50, daq_offset=1)]) == SeqRelay.bad_read
    assert client.pass_reads([]) == SeqRelay.read_accepted  # client 1
    assert client.pass_reads([make_read(12, 50), make_read(13, 50)]) == SeqRelay.read_accepted  # client 2
    assert [tags_of(group) for group in client.get_completed_reads()] == [[7], [12], [13]]


def test_several_clients_call_reads_on_the_server(server):
    client = connected_client(server.endpoint, num_threads=3)
    stats, result = SeqRelay.get_server_stats(server.endpoint, QUERY_TIMEOUT_MS)
    assert result == SeqRelay.success
    assert stats["client_statistics"] == [{"input_read_count": 0, "output_read_count": 0}] * 3
    for tag in range(1, 10):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    reads, _ = finish_and_collect(client)
    assert sorted(tags_of(reads)) == list(range(1, 10))
    for read in reads:
        assert_called(read, signal(4000))
    assert repr(client) == "\n".join(["SeqRelay(status=disconnected)"] * 3)


def test_sub_reads_come_back_in_one_group(start_server):
    server = start_server("--sub-reads", 2)
    client = connected_client(server.endpoint)
    for tag in (1, 2):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    _, groups = finish_and_collect(client)
    assert sorted(tags_of(group) for group in groups) == [[1, 1, 1], [2, 2, 2]]
    for group in groups:
        parts = {read["sub_tag"]: read for read in group}
        assert sorted(parts) == [0, 1, 2]
        # The read covers the whole signal, each sub-read a part of it.
        whole = parts[0]["datasets"]["sequence"]
        assert all(len(parts[k]["datasets"]["sequence"]) < len(whole) for k in (1, 2))


def test_results_in_several_blocks_are_joined(start_server):
    one_block = start_server(name="one.sock")
    three_blocks = start_server("--called-blocks", 3, name="three.sock")
    called = {}
    for server in (one_block, three_blocks):
        client = connected_client(server.endpoint, move_enabled=True)
        assert client.pass_read(make_read(1, 40000)) == SeqRelay.read_accepted
        (read,), _ = finish_and_collect(client)
        assert_called(read, signal(40000))
        called[server.endpoint] = read["datasets"]
    first, joined = called[one_block.endpoint], called[three_blocks.endpoint]
    for name in ("sequence", "qstring"):
        assert joined[name] == first[name]
    np.testing.assert_array_equal(joined["movement"], first["movement"])


@pytest.fixture
def modbase_server(start_server):
    # Two alignments per read; the modified-base configuration calls 5mC in CG context.
    return start_server("--alignments", 2)


def test_modified_bases_and_alignments_come_with_their_sam_record(modbase_server, scratch):
    index = scratch.file("ref_test.idx")
    client = connected_client(modbase_server.endpoint, "cfg_dna_fast_modbase", align_ref=index, move_enabled=True)
    assert client.get_alignment_sam_header() == (INDEX_HEADER, SeqRelay.success)
    assert client.pass_read(make_read(3, raw_data=signal(4000, seed=3))) == SeqRelay.read_accepted
    (read,), _ = finish_and_collect(client)

    datasets = read["datasets"]
    sequence = datasets["sequence"]
    probabilities = datasets["base_mod_probs"]
    assert probabilities.dtype == np.uint8 and probabilities.shape == (len(sequence), 3)
    assert datasets["movement"].dtype == np.uint8

    alignments = datasets["align_results"]
    assert alignments.dtype.itemsize == 320 and alignments.shape == (2,)
    assert list(alignments["genome"]) == [b"test_contig_1", b"test_contig_2"]
    assert list(alignments["direction"]) == [b"+", b"-"]
    assert list(alignments["genome_start"]) == [300, 310]
    assert list(alignments["genome_end"]) == [300 + len(sequence), 310 + len(sequence)]
    assert list(alignments["secondary_alignment"]) == [0, 1]
    assert list(alignments["mapping_quality"]) == [60, 60]
    assert list(alignments["score"]) == [100, 101]
    np.testing.assert_allclose(alignments["identity"], 0.97, rtol=1e-6)

    metadata = read["metadata"]
    assert metadata["alignment_genome"] == "test_contig_1"
    assert metadata["alignment_direction"] == "+"
    assert metadata["alignment_num_alignments"] == 2
    assert metadata["alignment_num_secondary_alignments"] == 1
    primary, secondary = metadata["alignment_sam_record"].split("\n")
    assert primary.startswith(f"read_3\t0\ttest_contig_1\t301\t60\t{len(sequence)}M\t*\t0\t0\t{sequence}\t")
    assert secondary.startswith("read_3\t272\ttest_contig_2\t311\t60\t")
    # Only the primary line carries the modified-base calls, the move table and the read's tags.
    assert re.search(r"\tMM:Z:C\+m\?,[0-9]+.*\tML:B:C,[0-9]+", primary)
    assert "\tmv:B:c,5," in primary and "\tns:i:4000" in primary
    assert "MM:Z:" not in secondary and "\tns:i:" not in secondary


def test_modified_bases_without_alignment_come_as_an_unmapped_sam_line(modbase_server):
    client = connected_client(modbase_server.endpoint, "cfg_dna_fast_modbase")
    assert client.pass_read(make_read(4, raw_data=signal(4000, seed=4))) == SeqRelay.read_accepted
    (read,), _ = finish_and_collect(client)
    datasets = read["datasets"]
    assert "align_results" not in datasets
    (line,) = read["metadata"]["alignment_sam_record"].split("\n")
    assert line.startswith(f"read_4\t4\t*\t0\t0\t*\t*\t0\t0\t{datasets['sequence']}\t{datasets['qstring']}\t")
    assert "\tMM:Z:C+m?" in line


def test_completed_reads_are_converted_one_by_one(start_server, scratch):
    # Read 2 cannot be written as SAM (the server's alignment record of it is not a SAM line),
    # and read 3 comes back with text that is not UTF-8: neither costs the others.
    server = start_server("--invalid-text-read", 3, "--malformed-sam-read", 2)
    client = connected_client(server.endpoint, align_ref=scratch.file("ref_test.idx"))
    for tag in range(1, 5):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    with pytest.warns(RuntimeWarning) as warnings:
        reads, groups = finish_and_collect(client)

    assert sorted(tags_of(reads)) == [1, 2, 3, 4]
    assert all(len(group) == 1 for group in groups)
    messages = sorted(str(warning.message) for warning in warnings)
    assert len(messages) == 2
    assert messages[0].startswith(
        "Completed read (read tag 2, sub tag 0) returned without its SAM record: Malformed alignment SAM line"
    )
    assert messages[1] == (
        "Completed read (read tag 3, sub tag 0): the text of 'model_version_id' is not UTF-8; "
        "decoded with surrogateescape"
    )
    by_tag = {read["read_tag"]: read for read in reads}
    for tag in (1, 3, 4):
        assert_called(by_tag[tag], signal(4000))
        record = by_tag[tag]["metadata"]["alignment_sam_record"]
        assert record.startswith(f"read_{tag}\t0\ttest_contig_1\t") and "\tns:i:4000" in record
    # The server's bytes come back whole.
    version = by_tag[3]["metadata"]["model_version_id"]
    assert version.encode("utf-8", "surrogateescape") == b"\xff\xfe" + by_tag[1]["metadata"]["model_version_id"].encode()
    # Read 2 keeps its data; its metadata holds the server's own alignment text.
    assert_called(by_tag[2], signal(4000))
    assert "\tns:i:" not in by_tag[2]["metadata"]["alignment_sam_record"]


def test_warnings_made_errors_do_not_cost_the_converted_reads(start_server, monkeypatch):
    # The reads have left the clients when the warning goes out: a filter that raises on it
    # must not take the list with it.
    server = start_server("--invalid-text-read", 2)
    client = connected_client(server.endpoint)
    for tag in (1, 2):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        reads, _ = finish_and_collect(client)

    assert sorted(tags_of(reads)) == [1, 2]
    for read in reads:
        assert_called(read, signal(4000))
    (report,) = unraisable
    assert isinstance(report.exc_value, RuntimeWarning)
    assert str(report.exc_value).startswith("Completed read (read tag 2, sub tag 0): the text of 'model_version_id'")


def test_server_queries(server):
    endpoint = server.endpoint
    kits, result = SeqRelay.get_barcode_kits(endpoint, QUERY_TIMEOUT_MS)
    assert result == SeqRelay.success
    assert kits == [
        {"kit_name": "kit_24_dual", "first_index": 1, "last_index": 24, "is_both_ends": True},
        {"kit_name": "kit_96_single", "first_index": 1, "last_index": 96, "is_both_ends": False},
    ]
    information, result = SeqRelay.get_server_information(endpoint, QUERY_TIMEOUT_MS)
    assert result == SeqRelay.success
    assert information == (
        '{"Version":"7.3.9+test","MinimapVersion":"0.4-r17",'
        '"CUDA Devices":{"cuda:0":{"name":"Test GPU B"},"cuda:1":{"name":"Test GPU A"}}}'
    )

    client = connected_client(endpoint, client_name="relay_test")
    state, result = SeqRelay.get_server_internal_state(endpoint, QUERY_TIMEOUT_MS)
    assert result == SeqRelay.success
    document = json.loads(state)
    assert document["ServerInformation"] == json.loads(information)
    assert [entry["client_name"] for entry in document["Clients"].values()] == ["relay_test"]

    for tag in (1, 2, 3):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    finish_and_collect(client)
    stats, result = SeqRelay.get_server_stats(endpoint, QUERY_TIMEOUT_MS)
    assert result == SeqRelay.success
    # The client has said goodbye; the server's counters stay.
    assert stats == {
        "lifetime_reads_in": 3,
        "lifetime_reads_out": 3,
        "period_reads_in": 3,
        "period_reads_out": 3,
        "client_statistics": [],
    }


def test_server_restart_mid_stream_brings_every_read_back_once(start_server):
    server = start_server("--hold-results")
    client = connected_client(server.endpoint)
    for tag in range(1, 11):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    # The server holds all ten when it goes away; a new one takes over at the same address.
    wait_for_reads_on_server(server.endpoint, 10)
    server.restart()
    for tag in range(11, 21):
        assert client.pass_read(make_read(tag), 5000) == SeqRelay.read_accepted
    reads, groups = finish_and_collect(client)

    assert sorted(tags_of(reads)) == list(range(1, 21))
    assert all(len(group) == 1 for group in groups)
    for read in reads:
        assert_called(read, signal(4000))
    stats, _ = SeqRelay.get_server_stats(server.endpoint, QUERY_TIMEOUT_MS)
    assert stats["lifetime_reads_out"] == 20


def test_finish_and_disconnect_results(start_server):
    server = start_server("--hold-results")
    client = connected_client(server.endpoint)
    assert client.disconnect() == SeqRelay.success
    assert client.get_status() == SeqRelay.disconnected
    assert client.disconnect() == SeqRelay.no_connection
    assert client.finish() == SeqRelay.no_connection

    # Reads held by the server when the client disconnects come back without results.
    assert client.connect() == SeqRelay.success
    for tag in (1, 2, 3):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    wait_for_reads_on_server(server.endpoint, 3)
    assert client.disconnect() == SeqRelay.success
    returned = [read for group in client.get_completed_reads() for read in group]
    assert sorted(tags_of(returned)) == [1, 2, 3]
    assert all(list(read["datasets"]) == ["raw_data"] for read in returned)

    assert client.connect() == SeqRelay.success
    assert client.pass_read(make_read(4)) == SeqRelay.read_accepted
    assert client.finish(0) == SeqRelay.success
    assert client.get_status() == SeqRelay.disconnected
    assert client.pass_read(make_read(5)) == SeqRelay.not_accepting_reads
    assert client.finish() == SeqRelay.no_connection
    assert client.disconnect() == SeqRelay.no_connection
    assert tags_of(read for group in client.get_completed_reads() for read in group) == [4]


def test_failed_connect_takes_the_earlier_clients_back(start_server):
    # The server refuses the third CONNECT.
    server = start_server("--fault", "CONNECT:3:reply_with:INVALID_CONFIG")
    client = SeqRelay(server.endpoint, "cfg_dna_fast", 3)
    assert client.set_params({"query_timeout": QUERY_TIMEOUT_MS}) == SeqRelay.success
    assert client.connect() == SeqRelay.basecall_config_unavailable

    lines = repr(client).split("\n")
    assert lines[:2] == ["SeqRelay(status=disconnected)"] * 2
    message = client.get_error_message()
    assert message.startswith("[basecall_config_unavailable] ")
    assert lines[2] == f"SeqRelay(status=error, {message})"
    assert client.get_status() == SeqRelay.disconnected  # client 0's
    state, _ = SeqRelay.get_server_internal_state(server.endpoint, QUERY_TIMEOUT_MS)
    assert json.loads(state)["Clients"] == {}

    # Client 2 is in the error state: no parameter may change, although client 0 is disconnected.
    assert client.set_params({"query_timeout": 900}) == SeqRelay.already_connected
    assert [section["m_timeout"] for section in client_sections(client, server.endpoint)] == [QUERY_TIMEOUT_MS] * 3
    # Clients 0 and 1 connect again, client 2 answers failed and they are taken back again.
    with pytest.warns(RuntimeWarning) as warnings:
        assert client.connect() == SeqRelay.failed
    assert [str(warning.message) for warning in warnings] == [
        f"connect: client 2: still in the error state (disconnect first): {message}"]
    assert client.get_status() == SeqRelay.disconnected
    # no_connection, no_connection, failed: the last failure, with client 2's reason.
    with pytest.warns(RuntimeWarning) as warnings:
        assert client.finish() == SeqRelay.failed
    assert [str(warning.message) for warning in warnings] == [f"finish: client 2: the connection ended in an error: {message}"]
    # no_connection, no_connection, success: client 0's answer stands.
    assert client.disconnect() == SeqRelay.no_connection
    assert repr(client) == "\n".join(["SeqRelay(status=disconnected)"] * 3)
    assert client.set_params({"query_timeout": 900}) == SeqRelay.success
    assert client.connect() == SeqRelay.success


def disconnected(client):
    assert client.disconnect() == SeqRelay.success
    return client


def pass_twice(client, read):
    """Passes a read of 50 samples, which comes back at once, then `read` under the same tag."""
    assert client.pass_read(make_read(read["read_tag"], 50)) == SeqRelay.read_accepted
    return client.pass_read(read)


SAM_NAME = "Missing data in ReadHolder object: read_id metadata field cannot be a SAM read name: "


def in_use(tag):
    return f"Read tag {tag} is in use: a read passed with it has not been collected yet."


IN_USE = in_use(1)

# Each case: server options, the call on a connected client, its result, and the warnings it gives.
REFUSAL_WARNING_CASES = {
    "read id holding a tab": (
        (), lambda c: c.pass_read(make_read(1, read_id="read\t1")), SeqRelay.bad_read,
        [f"pass_read: read tag 1 refused: {SAM_NAME}it holds the control character 0x09 at position 4."]),
    "read id holding a line break, in a list": (
        (), lambda c: c.pass_reads([make_read(1), make_read(2, read_id="read\n2")]), SeqRelay.bad_read,
        [f"pass_reads: refused: read 1 (tag 2): {SAM_NAME}it holds the control character 0x0a at position 4."]),
    "read id too long": (
        (), lambda c: c.pass_read(make_read(1, read_id="r" * 255)), SeqRelay.bad_read,
        [f"pass_read: read tag 1 refused: {SAM_NAME}it is 255 characters long, more than 254."]),
    "read id like a header line": (
        (), lambda c: c.pass_read(make_read(1, read_id="@SQ")), SeqRelay.bad_read,
        [f"pass_read: read tag 1 refused: {SAM_NAME}it begins with '@', which makes its SAM line read as a "
         "header line."]),
    "tag in use": (
        (), lambda c: pass_twice(c, make_read(1)), SeqRelay.bad_read, [f"pass_read: read tag 1 refused: {IN_USE}"]),
    "tag in use, in a list": (
        (), lambda c: (pass_twice(c, make_read(1, 50)), c.pass_reads([make_read(2), make_read(1)]))[1],
        SeqRelay.bad_read, [f"pass_read: read tag 1 refused: {IN_USE}", f"pass_reads: refused: {IN_USE}"]),
    "tag twice in a list": (
        (), lambda c: c.pass_reads([make_read(3, 50), make_read(4), make_read(3)]), SeqRelay.bad_read,
        ["pass_reads: refused: Read tag 3 appears more than once in the list."]),
    "query time-out of 0": (
        (), lambda c: disconnected(c).set_params({"query_timeout": 0}), SeqRelay.failed,
        ["set_params: query_timeout 0 refused: every exchange with the server would time out at once."]),
    "block size out of range": (
        (), lambda c: disconnected(c).set_params({"max_message_size": 10}), SeqRelay.failed,
        ["set_params: max_message_size 10 refused: a block holds from 1000 to 268435456 samples."]),
    "no read queued": (
        (), lambda c: disconnected(c).set_params({"max_reads_queued": 0}), SeqRelay.failed,
        ["set_params: max_reads_queued 0 refused: no read could ever be queued."]),
    "priority the server does not know": (
        (), lambda c: disconnected(c).set_params({"priority": SeqRelay.read_priority(5)}), SeqRelay.failed,
        ["set_params: priority 5 refused: the server knows only HIGH_PRIORITY, MEDIUM_PRIORITY and LOW_PRIORITY."]),
    "reads lost by the server": (
        ("--fault", "GET_FIRST_CALLED_BLOCK:1:lose_reads"),
        lambda c: (c.pass_reads([make_read(1), make_read(2, read_id="read_\udcff")]), c.finish(LONG_WAIT_S))[1],
        SeqRelay.not_ready,
        ["finish: 2 reads came back without results (2 lost by the server): tag 1 (read_1), tag 2 (read_\\xff)"]),
}


@pytest.mark.parametrize("options,call,result,messages", REFUSAL_WARNING_CASES.values(),
                         ids=REFUSAL_WARNING_CASES.keys())
def test_refusals_of_the_clients_come_with_a_warning(start_server, options, call, result, messages):
    client = connected_client(start_server(*options).endpoint)
    with pytest.warns(RuntimeWarning) as warnings:
        assert call(client) == result
    assert [str(warning.message) for warning in warnings] == messages


@pytest.mark.parametrize("clients", [1, 2, 3])
def test_a_read_tag_is_in_use_until_its_read_is_collected(server, clients):
    # A tag in use in any client of the object is refused, whichever client the rotation is at,
    # with what one client says.
    client = connected_client(server.endpoint, num_threads=clients)
    for tag in (1, 2):
        assert client.pass_read(make_read(tag, 50)) == SeqRelay.read_accepted
    # The reads, not collected, go over to the next connection with their tags.
    assert disconnected(client).connect() == SeqRelay.success
    for tag in (2, 1):
        with pytest.warns(RuntimeWarning) as warnings:
            assert client.pass_read(make_read(tag)) == SeqRelay.bad_read
        assert [str(warning.message) for warning in warnings] == [f"pass_read: read tag {tag} refused: {in_use(tag)}"]
    # A list is refused whole, naming its first tag in use, also when two clients hold its tags.
    with pytest.warns(RuntimeWarning) as warnings:
        assert client.pass_reads([make_read(3), make_read(2), make_read(1)]) == SeqRelay.bad_read
    assert [str(warning.message) for warning in warnings] == [f"pass_reads: refused: {in_use(2)}"]

    assert sorted(tags_of(group) for group in client.get_completed_reads()) == [[1], [2]]
    assert client.pass_read(make_read(3)) == SeqRelay.read_accepted
    assert client.pass_reads([make_read(2), make_read(1)]) == SeqRelay.read_accepted
    reads, groups = finish_and_collect(client)
    assert sorted(tags_of(group) for group in groups) == [[1], [2], [3]]
    for read in reads:
        assert_called(read, signal(4000))


@pytest.mark.filterwarnings("ignore:pass_read:RuntimeWarning", "ignore:pass_reads:RuntimeWarning")
def test_threads_passing_the_same_tags_never_hold_one_twice(server):
    # Threads pass short reads, which come back at once, under a few tags through three clients
    # while another thread collects. No pass of a tag is accepted between an earlier acceptance of
    # that tag and its collection, and every read accepted comes back once.
    client = connected_client(server.endpoint, num_threads=3)
    # One clock for every thread: a tick taken after a pass returns comes after the acceptance,
    # one taken before a collection starts comes before it.
    clock = itertools.count()
    accepted = {}  # read id: (tag, tick after its acceptance)
    collected = {}  # read id: tick before its collection
    collected_twice = []

    def pass_tags(offset):
        for step in range(400):
            tag = (step + offset) % 6
            ids = [(tag, f"read_{offset}_{step}_{tag}")]
            if step % 2:
                result = client.pass_read(make_read(tag, 50, read_id=ids[0][1]))
            else:
                ids.append((tag + 6, f"read_{offset}_{step}_{tag + 6}"))
                result = client.pass_reads([make_read(read_tag, 50, read_id=read_id) for read_tag, read_id in ids])
            tick = next(clock)
            if result == SeqRelay.read_accepted:
                accepted.update((read_id, (read_tag, tick)) for read_tag, read_id in ids)

    def collect():
        tick = next(clock)
        for group in client.get_completed_reads():
            for read in group:
                read_id = read["metadata"]["read_id"]
                if read_id in collected:
                    collected_twice.append(read_id)
                collected[read_id] = tick

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        passing = [pool.submit(pass_tags, offset) for offset in range(4)]
        while not all(future.done() for future in passing):
            collect()
        for future in passing:
            future.result()
    assert client.finish(0) == SeqRelay.success
    collect()

    assert not collected_twice
    assert collected.keys() == accepted.keys() and accepted
    held_by_tag = defaultdict(list)
    for read_id, (tag, accepted_at) in accepted.items():
        held_by_tag[tag].append((accepted_at, collected[read_id], read_id))
    for held in held_by_tag.values():
        # Each read surely held its tag from its acceptance tick to its collection tick (if the
        # first comes before the second): two such spans of one tag that overlap mean one read
        # was accepted while the other held the tag.
        for (accepted_1, collected_1, read_1), (accepted_2, collected_2, read_2) in itertools.combinations(held, 2):
            assert not (accepted_2 < collected_1 and accepted_1 < collected_2), (read_1, read_2)


def test_finish_time_out_is_one_deadline_for_all_clients(start_server):
    # No read ever comes back, so every client waits out the time-out.
    server = start_server("--fault", "GET_FIRST_CALLED_BLOCK:0:reply_with:NONE_PENDING")
    # Enough clients that their time-outs one after the other would lie far above the bound.
    clients = 10
    client = connected_client(server.endpoint, num_threads=clients)
    for tag in range(1, clients + 1):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    start = time.monotonic()
    with pytest.warns(RuntimeWarning) as warnings:
        assert client.finish(1) == SeqRelay.not_ready
    elapsed = time.monotonic() - start
    # One warning per client, naming the read it handed back.
    assert [str(warning.message) for warning in warnings] == [
        f"finish: client {index}: 1 read came back without results (1 still held when the connection ended): "
        f"tag {index + 1} (read_{index + 1})"
        for index in range(clients)
    ]
    # One client after another would take at least a second each; side by side take about one,
    # and the bound leaves room for a busy machine.
    assert 1 <= elapsed < clients / 2, elapsed
    assert repr(client) == "\n".join(["SeqRelay(status=disconnected)"] * clients)
    # Every read comes back, without results.
    returned = [read for group in client.get_completed_reads() for read in group]
    assert sorted(tags_of(returned)) == list(range(1, clients + 1))


@pytest.mark.parametrize("clients", [1, 30])
def test_internal_state_is_one_report_covering_every_client(server, clients):
    client = SeqRelay(server.endpoint, "cfg_dna_fast", clients)
    text = client.get_internal_state()
    # The whole text is one document: not one copy of the process's report per client.
    document = json.loads(text)
    assert len([section for section in document.values() if section.get("m_address") == server.endpoint]) == clients


def test_test_server_program_prints_an_address_the_client_takes():
    program = subprocess.Popen(
        [str(SERVER_PROGRAM), "--endpoint", "tcp://127.0.0.1:0"], stdout=subprocess.PIPE, text=True
    )
    try:
        address = program.stdout.readline().strip()
        assert re.fullmatch(r"127\.0\.0\.1:[1-9][0-9]*", address), address
        client = connected_client(address)
        assert client.pass_read(make_read(1)) == SeqRelay.read_accepted
        reads, _ = finish_and_collect(client)
        assert tags_of(reads) == [1]
    finally:
        program.terminate()
        program.wait(timeout=LONG_WAIT_S)
        program.stdout.close()


class Signal(np.ndarray):
    """An array subclass, which the read dictionary accepts like an array."""


LONGER = np.arange(100, dtype=np.int16)


def accepted(**metadata):
    return ("accepted", metadata)


def refused(reason):
    """bad_read, with a warning that names the key and says why."""
    return ("refused", reason)


def raises(text):
    """RuntimeError, whose text names the key and the range."""
    return ("raises", text)


NOT_INT = "must be an int, not "
NOT_FLOAT = "must be a float, not "
NOT_ARRAY = "'raw_data' must be a one-dimensional numpy array of int16, not "

# Each case: changes to a valid read of 50 samples (None removes a key), and what pass_read
# answers: bad_read, an exception, or accepted with metadata the read then carries. Reads this
# short come straight back from the client, as the conversion made them.
READ_DICTIONARY_CASES = {
    "valid": ({}, accepted(read_id="read_1", daq_offset=4.5, start_time=1000, duration=50, strand_id="read_1")),
    "largest read_tag": ({"read_tag": 4294967295}, accepted()),
    "read_tag too large": ({"read_tag": 4294967296}, refused("'read_tag' is 4294967296, outside 0..4294967295")),
    "read_tag negative": ({"read_tag": -1}, refused("'read_tag' is -1, outside 0..4294967295")),
    "read_tag beyond 64 bits": ({"read_tag": 2**64}, refused(f"'read_tag' is {2**64}, outside 0..4294967295")),
    "read_tag float": ({"read_tag": 1.0}, refused("'read_tag' " + NOT_INT + "float")),
    "read_tag bool": ({"read_tag": True}, accepted()),
    "read_tag numpy int64": ({"read_tag": np.int64(7)}, accepted()),
    "read_tag numpy uint64 too large": ({"read_tag": np.uint64(2**63)},
                                        refused(f"'read_tag' is {2**63}, outside 0..4294967295")),
    "read_tag numpy float64": ({"read_tag": np.float64(1)}, refused("'read_tag' " + NOT_INT + "numpy.float64")),
    "daq_offset int": ({"daq_offset": 1}, refused("'daq_offset' " + NOT_FLOAT + "int")),
    "daq_offset float": ({"daq_offset": 1.0}, accepted(daq_offset=1.0)),
    "daq_offset numpy float64": ({"daq_offset": np.float64(2.5)}, accepted(daq_offset=2.5)),
    "daq_offset numpy float32": ({"daq_offset": np.float32(2.5)}, accepted(daq_offset=2.5)),
    "daq_scaling numpy float16": ({"daq_scaling": np.float16(0.5)}, accepted(daq_scaling=0.5)),
    "daq_scaling int": ({"daq_scaling": 1}, refused("'daq_scaling' " + NOT_FLOAT + "int")),
    "sampling_rate int": ({"sampling_rate": 4000}, refused("'sampling_rate' " + NOT_FLOAT + "int")),
    "sampling_rate numpy int": ({"sampling_rate": np.int32(4000)},
                                refused("'sampling_rate' " + NOT_FLOAT + "numpy.int32")),
    "start_time float": ({"start_time": 1.0}, refused("'start_time' " + NOT_INT + "float")),
    "start_time negative": ({"start_time": -1}, raises("'start_time' is -1, outside 0..18446744073709551615")),
    "start_time numpy uint32": ({"start_time": np.uint32(70)}, accepted(start_time=70)),
    "start_time numpy negative": ({"start_time": np.int8(-3)},
                                  raises("'start_time' is -3, outside 0..18446744073709551615")),
    "raw_data int32": ({"raw_data": np.arange(50, dtype=np.int32)}, refused(NOT_ARRAY + "a 1-dimensional array of int32")),
    "raw_data uint16": ({"raw_data": np.arange(50, dtype=np.uint16)}, refused(NOT_ARRAY + "a 1-dimensional array of uint16")),
    "raw_data big-endian": ({"raw_data": np.arange(50, dtype=">i2")}, refused(NOT_ARRAY + "a 1-dimensional array of >i2")),
    "raw_data 2-D": ({"raw_data": np.zeros((5, 10), dtype=np.int16)},
                     refused(NOT_ARRAY + "a 2-dimensional array of int16")),
    "raw_data list": ({"raw_data": list(range(50))}, refused(NOT_ARRAY + "list")),
    "raw_data every second sample": ({"raw_data": LONGER[::2]}, accepted(duration=50)),
    "raw_data reversed": ({"raw_data": LONGER[::-2]}, accepted(duration=50)),
    "raw_data column": ({"raw_data": LONGER.reshape(50, 2)[:, 1]}, accepted(duration=50)),
    "raw_data contiguous slice": ({"raw_data": LONGER[3:53]}, accepted(duration=50)),
    # Side by side but at an odd address: the bytes are copied as they lie.
    "raw_data unaligned": ({"raw_data": np.frombuffer(b"\x07" + LONGER[:50].tobytes(), dtype=np.int16, offset=1)},
                           accepted(duration=50)),
    "raw_data subclass": ({"raw_data": LONGER[:50].view(Signal)}, accepted(duration=50)),
    "raw_data empty": ({"raw_data": np.zeros(0, dtype=np.int16)}, accepted(duration=0)),
    "extra key": ({"sequencing_kit": "kit_24_dual"}, accepted()),
    "channel": ({"channel": 5}, accepted(channel=5)),
    "channel str": ({"channel": "5"}, refused("'channel' " + NOT_INT + "str")),
    "channel beyond 32 bits": ({"channel": 2**40}, raises(f"'channel' is {2**40}, outside -2147483648..2147483647")),
    "channel numpy int64": ({"channel": np.int64(-4)}, accepted(channel=-4)),
    "mux -1": ({"mux": -1}, accepted(mux=4294967295)),
    "mux": ({"mux": 3}, accepted(mux=3)),
    "mux beyond 32 bits": ({"mux": 2**31}, raises(f"'mux' is {2**31}, outside -2147483648..2147483647")),
    "duration beyond 64 bits": ({"duration": 2**64}, raises(f"'duration' is {2**64}, outside 0..18446744073709551615")),
    "run_id empty": ({"run_id": ""}, accepted(run_id="")),
    "run_id int": ({"run_id": 5}, refused("'run_id' must be a str, not int")),
    "read_id empty": ({"read_id": ""}, refused("'read_id' is empty")),
    "read_id bytes": ({"read_id": b"read_1"}, refused("'read_id' must be a str, not bytes")),
    "read_id numpy str": ({"read_id": np.str_("read_np")}, accepted(read_id="read_np")),
    # Text that came back decoded with surrogateescape goes out as the bytes it stood for.
    "read_id escaped byte": ({"read_id": "read_\udcff"}, accepted(read_id="read_\udcff")),
    "read_id lone surrogate": ({"read_id": "read_\ud800"},
                               refused("'read_id' is not text that can be encoded as UTF-8")),
    "read_tag numpy timedelta": ({"read_tag": np.timedelta64(5, "s")},
                                 refused("'read_tag' " + NOT_INT + "numpy.timedelta64")),
    # The client counts the samples itself.
    "duration": ({"duration": 7}, accepted(duration=50)),
    "bytes keys": ({"read_tag": None, b"read_tag": 1, "read_id": None, b"read_id": "read_b"}, accepted(read_id="read_b")),
    # The same key as str and as bytes is one key: the later value counts, once.
    "read_id twice": ({b"read_id": "read_b"}, accepted(read_id="read_b")),
    "read_id twice without read_tag": ({"read_tag": None, b"read_id": "read_b"}, refused("no 'read_tag'")),
    "key not text": ({5: 1}, raises("Read dict key 5 is not text (str, bytes or bytearray)")),
    **{f"without {key}": ({key: None}, refused(f"no '{key}'")) for key in (
        "read_tag", "read_id", "raw_data", "daq_offset", "daq_scaling", "sampling_rate", "start_time")},
}


@pytest.fixture(scope="module")
def edge_client():
    # One server and client for the whole table.
    directory = ScratchDirectory()
    server = ServerProcess(directory.path)
    client = connected_client(server.endpoint)
    yield client
    # Before the server goes, or the client would wait for an answer to its goodbye.
    client.disconnect()
    server.stop()
    directory.remove()


@pytest.mark.parametrize("changes,expected", READ_DICTIONARY_CASES.values(), ids=READ_DICTIONARY_CASES.keys())
def test_read_dictionary_conversion(edge_client, changes, expected):
    read = make_read(1, 50)
    for key, value in changes.items():
        if value is None:
            del read[key]
        else:
            read[key] = value
    if expected[0] == "raises":
        for call in (lambda: edge_client.pass_read(read), lambda: edge_client.pass_reads([make_read(2, 50), read])):
            with pytest.raises(RuntimeError) as error:
                call()
            assert str(error.value) == expected[1]
        assert edge_client.get_completed_reads() == []
        return
    if expected[0] == "refused":
        with pytest.warns(RuntimeWarning) as warnings:
            assert edge_client.pass_read(read) == SeqRelay.bad_read
            assert edge_client.pass_reads([make_read(2, 50), read]) == SeqRelay.bad_read
        assert [str(warning.message) for warning in warnings] == [
            f"pass_read: read refused: {expected[1]}",
            f"pass_reads: read 1 refused: {expected[1]}",
        ]
        assert edge_client.get_completed_reads() == []
        return

    assert edge_client.pass_read(read) == SeqRelay.read_accepted
    # Text that stood for bytes comes back as those bytes, decoded with a word.
    escaped = any(isinstance(value, str) and "\udcff" in value for value in changes.values())
    with pytest.warns(RuntimeWarning, match="not UTF-8") if escaped else contextlib.nullcontext():
        ((back,),) = edge_client.get_completed_reads()
    raw = next(value for key, value in read.items() if key in ("raw_data", b"raw_data"))
    tag = next(value for key, value in read.items() if key in ("read_tag", b"read_tag"))
    assert back["read_tag"] == tag and back["sub_tag"] == 0
    assert back["datasets"]["raw_data"].dtype == np.int16
    np.testing.assert_array_equal(back["datasets"]["raw_data"], raw)
    metadata = back["metadata"]
    for key, value in expected[1].items():
        assert metadata[key] == value, key
    assert "sequencing_kit" not in metadata
