"""The interpreter exits while daemon threads wait inside pyrelay calls: each case runs in a child
interpreter, which starts a daemon thread in the call, waits until the call is under way and then
ends its main thread normally. Python ends such threads as it shuts down; the child must still
exit with status 0.

Python's shutdown is often over before the waiting thread next looks at the interpreter, so each
case also runs with the shutdown held (by an object that Python destroys while it shuts down)
until the call has stopped waiting: that the call does stop is part of the test. Each case also
runs with the interpreter lock held, once the exit's atexit callbacks have begun, until the call
has stopped: the waiting thread must notice the exit without the lock. And a thread that comes to
take the lock back just as the exit begins (the exit holds the lock until the thread is on its
way) must get it before Python begins to finalize, which would end the thread from inside a
destructor and abort the process."""

import os
import subprocess
import sys

import pytest

from relay_support import LONG_WAIT_S

CHILD = r"""
import atexit, os, socket, sys, threading, time
case, hold, directory, endpoint = sys.argv[1:5]
after_gate = []
# Registered before the module's own exit callback, so run after it.
atexit.register(lambda: [call() for call in after_gate])

import pyrelay
from relay_support import LONG_WAIT_S, client_sections, make_read

SeqRelay = pyrelay.SeqRelay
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

def gone(address):
    # The clients of `address` have left the internal-state report, which covers every client of
    # the process; the text is looked for as it stands, since the module's names are cleared by
    # the time a held exit asks.
    reporter, quoted = SeqRelay(address + ".reporter", "cfg_dna_fast", 1), '"%s"' % address
    return lambda: quoted not in reporter.get_internal_state()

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
elif case == "delete":
    # The list holds the one reference, and is empty once the deleting thread has released the
    # lock to stop the clients. Their stop waits for the reply to DISCONNECT: one query time-out
    # where the thread is to come back for the lock while the exit holds it.
    relays = [connected(query_timeout=1000 if hold == "taking_back" else LONG_MS)]
    in_daemon_thread(relays.clear)
    until(lambda: not relays)
    stopped = gone(endpoint)
if hold == "held":
    held_exit = HeldExit(stopped)
elif hold == "lock_held":
    after_gate.append(lambda: pyrelay.test_hold_lock_until_calls_end(LONG_WAIT_S))
elif hold == "taking_back":
    # Run before the module's exit callback, straight from atexit: no Python code in between
    # hands the lock over.
    atexit.register(pyrelay.test_hold_lock_until_taking_back, LONG_WAIT_S)
print("under way", flush=True)
"""

# How the exit is held, when at all; see the module's text.
HOLDS = ("held", "not_held", "lock_held")

# case: (options of the test server, or None for the child's own server that never answers; holds)
CASES = {
    "connect": (None, HOLDS),
    "server_query": (None, HOLDS),
    # The server holds the read, so finish waits for ever.
    "finish": (["--fault", "GET_FIRST_CALLED_BLOCK:0:reply_with:NONE_PENDING"], HOLDS),
    "disconnect": (["--fault", "DISCONNECT:0:silence"], HOLDS),
    # Deleting the object stops its clients, from inside a destructor that may not throw.
    "delete": (["--fault", "DISCONNECT:0:silence"], HOLDS + ("taking_back",)),
}


def run_clean(script, *arguments):
    """Runs the script in a child interpreter that finds the tests' support module, expects it to
    exit with status 0 without a traceback, and returns what it printed."""
    environment = dict(os.environ)
    support = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [support, environment.get("PYTHONPATH")]))
    run = subprocess.run(
        [sys.executable, "-c", script, *arguments],
        capture_output=True,
        text=True,
        timeout=LONG_WAIT_S * 2,
        env=environment,
    )
    assert run.returncode == 0, run.stderr
    # Nothing failed on the way out, a held shutdown's wait included.
    assert "Traceback" not in run.stderr, run.stderr
    return run.stdout


@pytest.mark.parametrize("case, hold", [(case, hold) for case, (_, holds) in CASES.items() for hold in holds])
def test_exit_with_a_daemon_thread_inside_a_call_is_clean(case, hold, start_server, scratch):
    options, _ = CASES[case]
    endpoint = "" if options is None else start_server(*options).endpoint
    assert run_clean(CHILD, case, hold, scratch.path, endpoint) == "under way\n"


# A child forked while a daemon thread waits in a call: the thread is its parent's alone, and the
# child's exit does not wait for it.
FORKED = r"""
import os, socket, sys, threading
import pyrelay
from relay_support import LONG_WAIT_S

listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.path.join(sys.argv[1], "silent.sock"))
listener.listen()
threading.Thread(target=pyrelay.SeqRelay.get_server_stats, daemon=True,
                 args=("ipc://" + listener.getsockname(), 600000)).start()
listener.accept()
pid = os.fork()
if pid == 0:
    pyrelay.test_hold_lock_until_calls_end(LONG_WAIT_S)
    sys.exit(0)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


def test_a_forked_child_exits_without_waiting_for_its_parents_calls(scratch):
    assert run_clean(FORKED, scratch.path) == "0\n"
