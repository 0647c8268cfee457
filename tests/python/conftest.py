"""Fixtures that start the test basecall server program and clean up after it."""

import pytest

from relay_support import ScratchDirectory, ServerProcess


@pytest.fixture
def scratch():
    directory = ScratchDirectory()
    yield directory
    directory.remove()


@pytest.fixture
def start_server(scratch):
    """start_server(*options, name=...) starts a server in the scratch directory; every server
    started is stopped after the test."""
    servers = []

    def start(*options, name="server.sock"):
        server = ServerProcess(scratch.path, *options, name=name)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()
