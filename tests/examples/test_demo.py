"""The Python example as `make demo` runs it: reads through the test server there and back, their
SAM lines in the file, and the server it started stopped whatever way the example ends."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BINARY_DIR = pathlib.Path(os.environ.get("SEQ_RELAY_BINARY_DIR", SOURCE_DIR / "build"))
DEMO = SOURCE_DIR / "examples" / "demo.py"
SERVER_PROGRAM = BINARY_DIR / "test_server" / "seq_relay_test_server"
# Only waited out when a test goes wrong.
LONG_WAIT_S = 120
READ_ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def demo_command(*arguments, hide_tqdm=False):
    """The demo run by Debian's interpreter; with hide_tqdm, as if tqdm were not installed."""
    arguments = ["--server-program", str(SERVER_PROGRAM), *map(str, arguments)]
    if not hide_tqdm:
        return [sys.executable, str(DEMO), *arguments]
    script = ("import runpy, sys; sys.modules['tqdm'] = None; "
              f"sys.argv = {[str(DEMO), *arguments]!r}; runpy.run_path(sys.argv[0], run_name='__main__')")
    return [sys.executable, "-c", script]


def environment():
    return dict(os.environ, PYTHONPATH=str(BINARY_DIR / "python"))


def started_server(stdout):
    """The pid and the socket folder of the server the demo says it started."""
    pid = int(re.search(r"started the test server \(pid (\d+)\)", stdout).group(1))
    folder = re.search(r"server at ipc://(\S+)/server\.sock", stdout).group(1)
    return pid, pathlib.Path(folder)


def assert_gone(pid, folder):
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert not folder.exists()


def summary(stdout):
    """The numbers of the summary lines, by their first words."""
    return {name: int(value) for name, value in re.findall(r"^reads (sent|back|lost) +(\d+)", stdout, re.M)}


def tqdm_installed():
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("progress", ["tqdm", "plain line"])
def test_reads_go_through_its_own_server_and_their_sam_lines_into_the_file(tmp_path, progress):
    if progress == "tqdm" and not tqdm_installed():
        pytest.skip("tqdm is not installed")
    out = tmp_path / "out" / "called.sam"
    run = subprocess.run(demo_command("--reads", 300, "--out", out, hide_tqdm=progress == "plain line"),
                         capture_output=True, text=True, env=environment(), timeout=LONG_WAIT_S)

    assert run.returncode == 0, run.stdout + run.stderr
    assert summary(run.stdout) == {"sent": 300, "back": 300, "lost": 0}
    assert f"SAM lines      300 written to {out}" in run.stdout
    assert "300/300" in run.stderr
    lines = out.read_text().splitlines()
    assert lines[0] == "@HD\tVN:1.6\tSO:unknown"
    records = [line.split("\t") for line in lines[1:]]
    assert len(records) == 300
    assert len({record[0] for record in records}) == 300
    assert all(READ_ID.fullmatch(record[0]) for record in records)
    # Unmapped, with a called sequence and its qualities, and the modified-base tags.
    assert all(record[1] == "4" and re.fullmatch("[ACGT]+", record[9]) and len(record[10]) == len(record[9])
               for record in records)
    assert all(any(field.startswith("MM:Z:") for field in record[11:]) for record in records)
    count = subprocess.run(["samtools", "view", "-c", str(out)], capture_output=True, text=True, check=True)
    assert count.stdout.strip() == "300"
    assert_gone(*started_server(run.stdout))


def test_a_given_server_is_used_and_left_running(tmp_path):
    folder = tempfile.mkdtemp(prefix="demo_test_")
    address = f"ipc://{folder}/given.sock"
    server = subprocess.Popen([str(SERVER_PROGRAM), "--endpoint", address], stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == address
        out = tmp_path / "called.sam"
        run = subprocess.run(demo_command("--address", address, "--config", "cfg_dna_fast", "--reads", 20,
                                          "--out", out),
                             capture_output=True, text=True, env=environment(), timeout=LONG_WAIT_S)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "started the test server" not in run.stdout
        assert summary(run.stdout) == {"sent": 20, "back": 20, "lost": 0}
        # Reads without modified bases or alignments carry no SAM record, and the demo says so.
        assert "20 reads came back without a SAM record" in run.stdout
        assert out.read_text() == "@HD\tVN:1.6\tSO:unknown\n"
        assert server.poll() is None
    finally:
        server.terminate()
        server.wait(timeout=LONG_WAIT_S)
        server.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM])
def test_its_server_stops_when_it_is_interrupted(tmp_path, stop_signal):
    demo = subprocess.Popen(demo_command("--reads", 10_000_000, "--out", tmp_path / "called.sam"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment())
    stdout = ""
    try:
        # Interrupted once the reads are on their way.
        for line in demo.stdout:
            stdout += line
            if line.startswith("connected"):
                break
        demo.send_signal(stop_signal)
        rest, stderr = demo.communicate(timeout=LONG_WAIT_S)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.communicate()
    stdout += rest
    assert demo.returncode == 130, stdout + stderr
    assert "interrupted" in stderr
    assert stdout.rstrip().endswith("stopped the test server")
    assert_gone(*started_server(stdout))


def test_its_server_stops_when_it_fails(tmp_path):
    run = subprocess.run(demo_command("--config", "cfg_rna_unknown", "--out", tmp_path / "called.sam"),
                         capture_output=True, text=True, env=environment(), timeout=LONG_WAIT_S)
    assert run.returncode == 1
    assert "demo: could not connect to ipc://" in run.stderr
    assert "basecall_config_unavailable" in run.stderr
    assert_gone(*started_server(run.stdout))
