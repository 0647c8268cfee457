"""Test support for the client class: the test basecall server as a process, read dictionaries,
and the clients' sections of the internal-state report."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np

import pyrelay

SeqRelay = pyrelay.SeqRelay

BINARY_DIR = pathlib.Path(
    os.environ.get("SEQ_RELAY_BINARY_DIR", pathlib.Path(__file__).resolve().parents[2] / "build")
)
SERVER_PROGRAM = BINARY_DIR / "test_server" / "seq_relay_test_server"

# Waits that only run out when a test goes wrong.
LONG_WAIT_S = 60
QUERY_TIMEOUT_MS = 1000


class ServerProcess:
    """The test server program on an ipc:// endpoint of its own; it can be stopped and started
    again at the same endpoint, as a restart does."""

    def __init__(self, directory, *options, name="server.sock"):
        self.endpoint = f"ipc://{directory}/{name}"
        self.options = [str(option) for option in options]
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(
            [str(SERVER_PROGRAM), "--endpoint", self.endpoint, *self.options],
            stdout=subprocess.PIPE,
            text=True,
        )
        # The first line is printed once the server accepts requests.
        assert self.process.stdout.readline().strip() == self.endpoint

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=LONG_WAIT_S)
            self.process.stdout.close()
            self.process = None

    def restart(self, *options):
        """Stops the server and starts it again with `options` in place of the earlier ones."""
        self.stop()
        self.options = [str(option) for option in options]
        self.start()


class ScratchDirectory:
    """A short path of its own: ipc:// paths are limited to about 100 bytes."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="pyrelay_")

    def file(self, name, text=""):
        path = os.path.join(self.path, name)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def signal(samples, seed=None):
    """Samples counting up from 0, or, with a seed, a varied signal the fake caller turns into a
    varied sequence."""
    if seed is None:
        return np.arange(samples, dtype=np.int16)
    generator = np.random.default_rng(seed)
    return generator.integers(-2000, 2000, size=samples, dtype=np.int16)


def make_read(tag, samples=4000, **changes):
    """A valid read dictionary; `changes` replace or add keys, None removes one."""
    read = {
        "read_tag": tag,
        "read_id": f"read_{tag}",
        "raw_data": signal(samples),
        "daq_offset": 4.5,
        "daq_scaling": 0.25,
        "sampling_rate": 4000.0,
        "start_time": 1000 * tag,
    }
    for key, value in changes.items():
        if value is None:
            read.pop(key, None)
        else:
            read[key] = value
    return read


def connected_client(endpoint, config="cfg_dna_fast", num_threads=1, **params):
    client = SeqRelay(endpoint, config, num_threads)
    params.setdefault("query_timeout", QUERY_TIMEOUT_MS)
    assert client.set_params(params) == SeqRelay.success
    assert client.connect() == SeqRelay.success, client.get_error_message()
    return client


def finish_and_collect(client):
    """Finishes and returns every completed read, flattened, with the groups they came in."""
    assert client.finish(LONG_WAIT_S) == SeqRelay.success
    groups = client.get_completed_reads()
    return [read for group in groups for read in group], groups


def client_sections(client, address):
    """The internal-state sections of the library clients of `address`, in no particular order."""
    text = client.get_internal_state().lstrip()
    document, _ = json.JSONDecoder().raw_decode(text)
    return [section for section in document.values() if section.get("m_address") == address]
