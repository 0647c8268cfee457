"""Misuse that used to crash the interpreter: objects __init__ never made, and read lists and
dictionaries that change while they are converted. Each case runs in a child interpreter, so that
a crash fails that case only."""

import os
import subprocess
import sys
import textwrap
import uuid

import pytest

LONG_WAIT_S = 60

# Run first in every child: a client of an address where nothing listens, and a valid read.
PRELUDE = """
import numpy as np
import pyrelay
SeqRelay = pyrelay.SeqRelay

def make_read(tag):
    return {"read_tag": tag, "read_id": f"read_{tag}", "raw_data": np.arange(200, dtype=np.int16),
            "daq_offset": 4.5, "daq_scaling": 0.25, "sampling_rate": 4000.0, "start_time": 0}

client = SeqRelay(ADDRESS, "cfg_dna_fast")
"""


def run_child(code):
    """Runs `code` after PRELUDE in a fresh interpreter; its standard output, once it has ended
    well."""
    address = f"ipc:///tmp/pyrelay_misuse_{uuid.uuid4().hex}.sock"
    script = f"ADDRESS = {address!r}\n" + PRELUDE + textwrap.dedent(code)
    child = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=LONG_WAIT_S, env=os.environ.copy()
    )
    assert child.returncode == 0, f"exit status {child.returncode}\n{child.stderr}"
    return child.stdout


UNINITIALISED_CALLS = {
    "get_status": "target.get_status()",
    "repr": "repr(target)",
    "set_params": "target.set_params({'client_name': 'x'})",
    "connect": "target.connect()",
    "get_error_message": "target.get_error_message()",
    "get_internal_state": "target.get_internal_state()",
    "pass_read": "target.pass_read(make_read(1))",
    "pass_reads": "target.pass_reads([make_read(1)])",
    "get_completed_reads": "target.get_completed_reads()",
    "finish": "target.finish(1)",
    "disconnect": "target.disconnect()",
    "get_basecalling_config": "target.get_basecalling_config()",
    "get_alignment_sam_header": "target.get_alignment_sam_header()",
}


@pytest.mark.parametrize("call", UNINITIALISED_CALLS.values(), ids=UNINITIALISED_CALLS.keys())
def test_object_without_init_raises_on_every_method(call):
    output = run_child(
        f"""
        target = SeqRelay.__new__(SeqRelay)
        try:
            {call}
        except TypeError as error:
            print(error)
        # The object can still be dropped.
        del target
        """
    )
    assert output == "SeqRelay object is not initialised: create it with SeqRelay(address, config)\n"


def test_init_after_new_makes_a_usable_object():
    output = run_child(
        """
        target = SeqRelay.__new__(SeqRelay)
        target.__init__(ADDRESS, "cfg_dna_fast", 2)
        print(repr(target))
        """
    )
    assert output == "SeqRelay(status=disconnected)\nSeqRelay(status=disconnected)\n"


# Each case: an element of a read list whose conversion (dict() calls its keys()) changes the
# list; the reads were taken before, so all are converted and the unconnected client refuses them.
LIST_CHANGES = {
    "cleared": "reads.clear()",
    "grown": "reads.extend(make_read(10 + i) for i in range(1000))",
    "emptied and refilled": "reads[:] = [None] * 5",
    "element deleted": "del reads[0]",
}


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_read_list_changed_while_converting(change):
    output = run_child(
        f"""
        class ChangesTheList:
            def __init__(self, read):
                self.read = read
            def keys(self):
                {change}
                return self.read.keys()
            def __getitem__(self, key):
                return self.read[key]

        reads = [make_read(1), ChangesTheList(make_read(2)), make_read(3)]
        print(client.pass_reads(reads))
        """
    )
    assert output == "pass_read_result.not_accepting_reads\n"


def test_read_dictionary_changed_while_converting():
    # A NumPy integer subclass whose __index__ empties the dictionary it is in.
    output = run_child(
        """
        class Tag(np.int64):
            def __index__(self):
                read.clear()
                return 5

        read = make_read(1)
        read["read_tag"] = Tag(5)
        read["channel"] = Tag(3)
        print(client.pass_read(read))
        print(len(read))
        """
    )
    assert output == "pass_read_result.not_accepting_reads\n0\n"


def test_parameters_changed_while_converting():
    # An os.PathLike whose __fspath__ empties the parameter dictionary it is in.
    output = run_child(
        """
        class ClearsTheParameters:
            def __fspath__(self):
                params.clear()
                return "/data/ref.idx"

        params = {"align_ref": ClearsTheParameters(), "client_name": "x", "bed_file": ClearsTheParameters()}
        print(client.set_params(params))
        """
    )
    assert output == "result.success\n"
