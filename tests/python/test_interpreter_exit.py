"""The interpreter exits while daemon threads wait inside pyrelay calls: each case runs in a child
interpreter, which starts a daemon thread in the call, waits until the call is under way and then
ends its main thread normally. Python ends such threads as it shuts down; the child must still
exit with status 0.

Python's shutdown is often over before the waiting thread next looks at the interpreter, so each
case also runs with the shutdown held (by an object that Python destroys while it shuts down)
until the call has stopped waiting: that the call does stop is part of the test."""

import os
import subprocess
import sys

import pytest

from relay_support import LONG_WAIT_S

CHILD = r"""
import os, socket, sys, threading, time
import pyrelay
from relay_support import LONG_WAIT_S, client_sections, make_read

SeqRelay = pyrelay.SeqRelay
case, hold, directory, endpoint = sys.argv[1:5]
LONG_MS = 600000

def silent_server():
    # Takes the client's connection and never answers: the call waits for its reply. The
    # accepted connection is the sign that the call is under way, its end that the call stopped.
    path = os.path.join(directory, "silent.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen()
    listener.settimeout(LONG_WAIT_S)
    return listener, "ipc://" + path

def closed_by_client(connection, read=os.read):
    # A descriptor of its own: Python closes its socket objects as it shuts down.
    descriptor = os.dup(connection.fileno())
    def closed():
        while read(descriptor, 4096):
            pass
        return True
    return closed

def in_daemon_thread(call, *args):
    threading.Thread(target=call, args=args, daemon=True).start()

def until(condition, wait_s=LONG_WAIT_S, monotonic=time.monotonic, sleep=time.sleep):
    deadline = monotonic() + wait_s
    while not condition():
        assert monotonic() < deadline, "waited in vain"
        sleep(0.01)

def reads_refused(relay):
    # finish and disconnect stop taking reads first thing.
    return lambda: not client_sections(relay, endpoint)[0]["Client"]["m_accept_data"]

def disconnected(relay):
    return lambda: repr(relay) == "SeqRelay(status=disconnected)"

def connected(**params):
    relay = SeqRelay(endpoint, "cfg_dna_fast", 1)
    assert relay.set_params(params) == SeqRelay.success
    assert relay.connect() == SeqRelay.success, relay.get_error_message()
    return relay

class HeldExit:
    # Destroyed while the interpreter shuts down, when the module's names are cleared: it holds
    # the shutdown until `stopped` holds. Everything it needs is its own.
    def __init__(self, stopped):
        self.stopped, self.until = stopped, until
    def __del__(self):
        self.until(self.stopped)

if case == "connect":
    listener, endpoint = silent_server()
    relay = SeqRelay(endpoint, "cfg_dna_fast", 1)
    assert relay.set_params({"query_timeout": LONG_MS, "reconnect_timeout": 600}) == SeqRelay.success
    in_daemon_thread(relay.connect)
    connection, _ = listener.accept()
    stopped = closed_by_client(connection)
elif case == "server_query":
    listener, endpoint = silent_server()
    in_daemon_thread(SeqRelay.get_server_stats, endpoint, LONG_MS)
    connection, _ = listener.accept()
    stopped = closed_by_client(connection)
elif case == "finish":
    relay = connected(query_timeout=1000)
    assert relay.pass_read(make_read(1)) == SeqRelay.read_accepted
    in_daemon_thread(relay.finish, 0)
    until(reads_refused(relay))
    stopped = disconnected(relay)
elif case == "disconnect":
    relay = connected(query_timeout=LONG_MS)
    in_daemon_thread(relay.disconnect)
    until(reads_refused(relay))
    stopped = disconnected(relay)
if hold == "held":
    held_exit = HeldExit(stopped)
print("under way", flush=True)
"""

# case: options of the test server, or None for the child's own server that never answers.
CASES = {
    "connect": None,
    "server_query": None,
    # The server holds the read, so finish waits for ever.
    "finish": ["--fault", "GET_FIRST_CALLED_BLOCK:0:reply_with:NONE_PENDING"],
    "disconnect": ["--fault", "DISCONNECT:0:silence"],
}


@pytest.mark.parametrize("hold", ["held", "not_held"])
@pytest.mark.parametrize("case", CASES)
def test_exit_with_a_daemon_thread_inside_a_call_is_clean(case, hold, start_server, scratch):
    options = CASES[case]
    endpoint = "" if options is None else start_server(*options).endpoint
    environment = dict(os.environ)
    support = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [support, environment.get("PYTHONPATH")]))
    run = subprocess.run(
        [sys.executable, "-c", CHILD, case, hold, scratch.path, endpoint],
        capture_output=True,
        text=True,
        timeout=LONG_WAIT_S * 2,
        env=environment,
    )
    assert run.stdout == "under way\n", run.stderr
    assert run.returncode == 0, run.stderr
    # Nothing failed on the way out, the held shutdown's wait included.
    assert "Traceback" not in run.stderr, run.stderr
