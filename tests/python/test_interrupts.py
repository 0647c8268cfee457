"""Ctrl-C while pyrelay waits: each case runs in a child interpreter, which receives SIGINT from a
timer while a blocking call is under way, and reports how long the KeyboardInterrupt took and
what the object said afterwards. And stopping several clients whose server does not answer
DISCONNECT: they stop side by side."""

import json
import os
import subprocess
import sys
import time

import pytest

from relay_support import LONG_WAIT_S, connected_client

# The child: sets the client up for its case, starts a timer that sends SIGINT one second into the
# blocking call, and prints one JSON line. It ends with os._exit, so that a worker still stopping
# (after an interrupted disconnect) does not hold the child up.
CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
import pyrelay
from relay_support import make_read

SeqRelay = pyrelay.SeqRelay
case, endpoint = sys.argv[1], sys.argv[2]
report = {}
sent = []

def send_interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

def interrupt_soon():
    threading.Timer(1.0, send_interrupt).start()

# SIGINT once every client has got as far as `statuses` say (a prefix of the repr lines' statuses).
def interrupt_when(relay, statuses):
    def watch():
        deadline = time.monotonic() + 60
        while [line.split("=")[1].rstrip(")") for line in repr(relay).splitlines()[:len(statuses)]] != statuses:
            assert time.monotonic() < deadline, repr(relay)
            time.sleep(0.01)
        send_interrupt()
    threading.Thread(target=watch, daemon=True).start()

def client(clients=1, **params):
    relay = SeqRelay(endpoint, "cfg_dna_fast", clients)
    params.setdefault("query_timeout", 1000)
    assert relay.set_params(params) == SeqRelay.success
    return relay

if case in ("connect_nothing_listening", "connect_loading_for_ever"):
    relay = client()
    call = relay.connect
elif case == "connect_three_clients":
    # The third client's CONNECT goes unanswered, and so does every DISCONNECT.
    relay = client(3, query_timeout=20000)
    call = relay.connect
elif case in ("finish_reads_never_called", "finish_two_clients"):
    relay = client(2 if case == "finish_two_clients" else 1)
    assert relay.connect() == SeqRelay.success
    assert relay.pass_read(make_read(1)) == SeqRelay.read_accepted
    call = lambda: relay.finish(0)
elif case in ("pass_read_queue_full", "pass_reads_queue_full"):
    relay = client(max_reads_queued=1)
    assert relay.connect() == SeqRelay.success
    assert relay.pass_read(make_read(1)) == SeqRelay.read_accepted
    if case == "pass_read_queue_full":
        call = lambda: relay.pass_read(make_read(2), 600000)
    else:
        call = lambda: relay.pass_reads([make_read(2), make_read(3)], 600000)
elif case == "query_unanswered":
    relay = client()
    call = lambda: SeqRelay.get_server_stats(endpoint, 600000)
elif case in ("disconnect_unanswered", "disconnect_two_clients"):
    relay = client(2 if case == "disconnect_two_clients" else 1, query_timeout=600000)
    assert relay.connect() == SeqRelay.success
    call = relay.disconnect

if case == "connect_three_clients":
    interrupt_when(relay, ["connected", "connected", "connecting"])
else:
    interrupt_soon()
try:
    result = call()
    report["returned"] = str(result)
except KeyboardInterrupt:
    report["interrupted_after_s"] = time.monotonic() - sent[0]

# No client goes on taking reads after an interrupted finish or disconnect.
if case.endswith("two_clients"):
    report["passed_after"] = [relay.pass_read(make_read(10 + i), 1).name for i in range(2)]
# Still usable: it answers, and the reads it held come back through disconnect.
report["status"] = relay.get_status().name
report["statuses"] = repr(relay).splitlines()
if case.startswith("disconnect"):
    # Given up, the clients no longer wait for the server's reply: this ends them at once.
    started = time.monotonic()
    relay.disconnect()
    report["disconnected_again_after_s"] = time.monotonic() - started
    report["status_after_disconnect"] = relay.get_status().name
else:
    report["disconnect"] = relay.disconnect().name
    report["status_after_disconnect"] = relay.get_status().name
    report["tags_back"] = sorted(
        read["read_tag"] for group in relay.get_completed_reads() for read in group)
    report["set_params"] = relay.set_params({"client_name": "again"}).name
print(json.dumps(report), flush=True)
os._exit(0)
"""

# How long the KeyboardInterrupt may take: the goal is half a second, and this leaves room for a
# loaded machine, while every call would otherwise wait minutes.
INTERRUPT_BOUND_S = 5

CASES = {
    # case: (server options or None for no server, status after, read tags handed back)
    "connect_nothing_listening": (None, "disconnected", []),
    "connect_loading_for_ever": (["--loading-replies", "1000000"], "disconnected", []),
    "connect_three_clients": (
        ["--fault", "CONNECT:3:silence", "--fault", "DISCONNECT:0:silence"], "disconnected", []),
    "finish_reads_never_called": (
        ["--fault", "GET_FIRST_CALLED_BLOCK:0:reply_with:NONE_PENDING"], "connected", [1]),
    "pass_read_queue_full": (["--fault", "PASS_FIRST_RAW_BLOCK:0:not_ready"], "connected", [1]),
    "pass_reads_queue_full": (["--fault", "PASS_FIRST_RAW_BLOCK:0:not_ready"], "connected", [1]),
    "query_unanswered": (["--fault", "GET_STATISTICS:0:silence"], "disconnected", []),
    "disconnect_unanswered": (["--fault", "DISCONNECT:0:silence"], None, None),
    "finish_two_clients": (["--fault", "GET_FIRST_CALLED_BLOCK:0:reply_with:NONE_PENDING"], "connected", [1]),
    "disconnect_two_clients": (["--fault", "DISCONNECT:0:silence"], None, None),
}


def run_child(case, endpoint):
    environment = dict(os.environ)
    support = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [support, environment.get("PYTHONPATH")]))
    run = subprocess.run(
        [sys.executable, "-c", CHILD, case, endpoint],
        capture_output=True,
        text=True,
        timeout=LONG_WAIT_S * 3,
        env=environment,
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_interrupts_a_blocking_call_and_leaves_the_client_usable(case, start_server, scratch):
    options, status, tags_back = CASES[case]
    endpoint = f"ipc://{scratch.path}/nobody.sock" if options is None else start_server(*options).endpoint
    report = run_child(case, endpoint)
    assert "returned" not in report, report
    assert report["interrupted_after_s"] < INTERRUPT_BOUND_S, report
    if case.endswith("two_clients"):
        assert report["passed_after"] == ["not_accepting_reads"] * 2, report
    if status is None:
        # Still stopping: it answers, and says it is not disconnected yet.
        assert report["status"] in ("connected", "disconnected"), report
        assert report["disconnected_again_after_s"] < INTERRUPT_BOUND_S, report
        assert report["status_after_disconnect"] == "disconnected"
        return
    assert report["status"] == status
    if status == "disconnected":
        assert set(report["statuses"]) == {"SeqRelay(status=disconnected)"}, report
    # With two clients, the one without a read has finished and ended its connection, and its
    # no_connection is the combined result.
    connected_to_the_end = status == "connected" and case != "finish_two_clients"
    assert report["disconnect"] == ("success" if connected_to_the_end else "no_connection")
    assert report["status_after_disconnect"] == "disconnected"
    assert report["tags_back"] == tags_back
    assert report["set_params"] == "success"


# The query time-out of the clients below: each waits one of these for its DISCONNECT reply.
STALLED_QUERY_TIMEOUT_S = 3
STALLED_CLIENTS = 8


# How the clients are stopped: the list holds the one reference to the object.
STOPS = {
    "disconnect": lambda clients: clients[0].disconnect(),
    "del": lambda clients: clients.clear(),
}


@pytest.mark.parametrize("stop", STOPS)
def test_clients_stop_side_by_side_when_the_server_does_not_answer(stop, start_server):
    server = start_server("--fault", "DISCONNECT:0:silence")
    clients = [connected_client(server.endpoint, num_threads=STALLED_CLIENTS,
                                query_timeout=STALLED_QUERY_TIMEOUT_S * 1000)]
    started = time.monotonic()
    STOPS[stop](clients)
    took = time.monotonic() - started
    # Each client still waits its query time-out for the reply, but the waits overlap: one
    # after the other they would take STALLED_CLIENTS of them. The bound leaves room for a busy
    # machine and still lies far below that.
    assert 0.9 * STALLED_QUERY_TIMEOUT_S <= took < 3 * STALLED_QUERY_TIMEOUT_S, took
    assert all(client.get_status() == client.disconnected for client in clients)
