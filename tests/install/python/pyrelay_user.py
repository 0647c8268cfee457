"""A user of an installed pyrelay: imports it from wherever the interpreter finds it, passes one
read through the server whose address is the last argument, and prints where the module came from
and the called read's id and sequence. Fails unless the read comes back called.

With --import-only it just imports the module."""

import sys

import numpy as np
import pyrelay

print(pyrelay.__file__)
if sys.argv[1:] == ["--import-only"]:
    sys.exit(0)

SeqRelay = pyrelay.SeqRelay
client = SeqRelay(sys.argv[-1], "cfg_dna_fast")
if client.connect() != SeqRelay.success:
    sys.exit(f"connect: {client.get_error_message()}")
read = {"read_tag": 7, "read_id": "installed_read_7", "raw_data": np.arange(100, 3100, dtype=np.int16),
        "daq_offset": 3.0, "daq_scaling": 0.5, "sampling_rate": 4000.0, "start_time": 0}
if client.pass_read(read) != SeqRelay.read_accepted or client.finish(0) != SeqRelay.success:
    sys.exit(f"the read did not go through: {client.get_error_message()}")
completed = client.get_completed_reads()
if len(completed) != 1 or len(completed[0]) != 1:
    sys.exit(f"expected one called read, got {completed}")
called = completed[0][0]
print(called["metadata"]["read_id"], called["datasets"]["sequence"])
client.disconnect()
