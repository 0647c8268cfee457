"""Calls that wait for the server leave the interpreter to other threads. Each test makes the call
wait for something that only another Python thread can do while the call is under way: were the
interpreter lock held, that thread could not run, and the call would end without it."""

import json
import os
import signal
import threading
import time

from relay_support import (
    LONG_WAIT_S,
    SeqRelay,
    client_sections,
    connected_client,
    make_read,
)


class Call:
    """A method call on a thread of its own."""

    def __init__(self, function, *args):
        self.result = []
        self.thread = threading.Thread(target=lambda: self.result.append(function(*args)))
        self.thread.start()

    def running(self):
        return self.thread.is_alive()

    def outcome(self):
        self.thread.join(LONG_WAIT_S)
        assert not self.thread.is_alive()
        return self.result


def until(condition, call):
    """Waits, running Python code all along, until `condition()` holds while `call` still runs."""
    deadline = time.monotonic() + LONG_WAIT_S
    while not condition():
        assert call.running(), "the call ended before the other thread could run"
        assert time.monotonic() < deadline


def test_connect_lets_another_thread_start_the_server(scratch, start_server):
    # No server listens yet: connect keeps trying until one does.
    endpoint = f"ipc://{scratch.path}/late.sock"
    client = SeqRelay(endpoint, "cfg_dna_fast")
    assert client.set_params({"query_timeout": 250, "reconnect_timeout": LONG_WAIT_S}) == SeqRelay.success
    call = Call(client.connect)
    until(lambda: client.get_status() != SeqRelay.disconnected, call)
    start_server(name="late.sock")
    assert call.outcome() == [SeqRelay.success]
    assert client.get_status() == SeqRelay.connected


def test_finish_lets_another_thread_restart_the_server(start_server):
    server = start_server("--hold-results")
    client = connected_client(server.endpoint, query_timeout=250)
    for tag in range(1, 6):
        assert client.pass_read(make_read(tag)) == SeqRelay.read_accepted
    # Once the reads are queued the server goes away: finish waits until a server returns them.
    assert client.get_status() == SeqRelay.connected
    server.stop()
    call = Call(client.finish, LONG_WAIT_S)
    # finish refuses new reads from its start on; short reads accepted before come back too.
    passed = []

    def finish_has_started():
        tag = 100 + len(passed)
        result = client.pass_read(make_read(tag, 50))
        if result == SeqRelay.read_accepted:
            passed.append(tag)
        return result == SeqRelay.not_accepting_reads

    until(finish_has_started, call)
    server.start()
    assert call.outcome() == [SeqRelay.success]
    reads = [read for group in client.get_completed_reads() for read in group]
    assert sorted(read["read_tag"] for read in reads) == [1, 2, 3, 4, 5] + passed
    assert all("sequence" in read["datasets"] for read in reads if read["read_tag"] < 100)


def frozen(server):
    """Stops the server process (SIGSTOP) and returns once every thread of it has stopped: a
    process stops some time after the signal, and its parent hears of it only then."""
    os.kill(server.process.pid, signal.SIGSTOP)
    _, status = os.waitpid(server.process.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status)


def test_deallocation_lets_another_thread_end_the_wait(start_server, scratch):
    # Deallocation stops the clients, each of which then waits one query time-out for the reply
    # to its DISCONNECT. The server is frozen: only another thread that lets it go on ends those
    # waits before the time-out, which only runs out when the test goes wrong.
    server = start_server()
    client = connected_client(server.endpoint, num_threads=2, query_timeout=LONG_WAIT_S * 1000)
    observer = SeqRelay(f"ipc://{scratch.path}/observer.sock", "cfg_dna_fast")
    endpoint = server.endpoint

    def awaiting_the_goodbyes():
        # Every client stopping (it takes no more reads) and none answered yet: this holds only
        # while deallocation waits for the frozen server.
        sections = client_sections(observer, endpoint)
        return len(sections) == 2 and all(
            section["status"] == "connected" and not section["Client"]["m_accept_data"] for section in sections)

    owner = [client]
    del client
    frozen(server)
    try:
        call = Call(owner.clear)
        until(awaiting_the_goodbyes, call)
    finally:
        os.kill(server.process.pid, signal.SIGCONT)
    call.outcome()
    assert client_sections(observer, endpoint) == []
    # Ended by the server's replies: it has heard both goodbyes.
    state, result = SeqRelay.get_server_internal_state(endpoint, LONG_WAIT_S * 1000)
    assert result == SeqRelay.success
    assert json.loads(state)["Clients"] == {}
