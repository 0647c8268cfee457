#!/usr/bin/python3
"""Streams invented reads through a basecall server with pyrelay and writes the called reads'
SAM lines to a file.

Without --address, the demo starts the test basecall server program on an ipc:// address of its
own and stops it at the end, also when the demo fails or is interrupted. The reads carry signal
of a few thousand to a few hundred thousand samples with the metadata a read needs; two clients
take them in turn. A progress line shows reads and samples per second; the summary counts the
reads sent, back and lost.

    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py \\
        --server-program build/test_server/seq_relay_test_server [--reads N] [--out PATH]
"""

import argparse
import ctypes
import math
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

import pyrelay

SeqRelay = pyrelay.SeqRelay

CLIENTS = 2
SAMPLING_RATE = 5000.0
# Read lengths, in samples, spread evenly on a log scale between these.
SHORTEST_READ = 3_000
LONGEST_READ = 300_000
SIGNAL_POOL = 16
# A flow cell's worth of signal: 3,000 channels at 5 kHz, two bytes a sample.
FLOW_CELL_BYTES_PER_S = 3000 * 5000 * 2
# How long a pass_read waits for room in the queue before the demo collects reads meanwhile.
PASS_WAIT_MS = 20
# Pause between collections when nothing came back, so that waiting does not spin.
IDLE_PAUSE_S = 0.002
# Time without any read coming back after which the remaining reads count as lost.
STALL_LIMIT_S = 60.0
PR_SET_PDEATHSIG = 1


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", help="a running basecall server; without it the demo starts the test server")
    parser.add_argument("--config", default="cfg_dna_fast_modbase",
                        help="basecalling configuration (default cfg_dna_fast_modbase)")
    parser.add_argument("--reads", type=int, default=10000, help="reads to send (default 10000)")
    parser.add_argument("--out", default="called_reads.sam", help="SAM file to write (default called_reads.sam)")
    default_program = pathlib.Path(__file__).resolve().parents[1] / "build" / "test_server" / "seq_relay_test_server"
    parser.add_argument("--server-program", default=str(default_program),
                        help="the test server program, used without --address (default: the one in build/)")
    arguments = parser.parse_args()
    if arguments.reads < 1:
        parser.error("--reads: at least 1")
    return arguments


class TestServer:
    """The test server program on an ipc:// address in a folder of its own. It goes with the demo:
    stop() ends it and removes the folder, and should the demo die without stopping it, the
    kernel ends it."""

    def __init__(self, program):
        self.folder = tempfile.mkdtemp(prefix="seq_relay_demo_")
        self.address = f"ipc://{self.folder}/server.sock"
        self.process = subprocess.Popen([program, "--endpoint", self.address], stdout=subprocess.PIPE, text=True,
                                        preexec_fn=self._die_with_parent)
        # It prints its address once it accepts requests.
        if self.process.stdout.readline().strip() != self.address:
            self.stop()
            raise RuntimeError(f"the test server {program} did not start")

    @staticmethod
    def _die_with_parent():
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
        try:
            os.rmdir(self.folder)
        except OSError:
            pass


def make_reads(count, seed=2024):
    """Read dictionaries, made as they are needed. Their signal steps between levels, as a strand
    passing a pore gives, with noise; each read takes a stretch of one of a few long signals made
    at the start, so that making reads costs little beside sending them."""
    generator = np.random.default_rng(seed)
    signals = []
    for _ in range(SIGNAL_POOL):
        levels = generator.normal(520.0, 70.0, LONGEST_READ // 8 + 1)
        raw = np.repeat(levels, 8)[:LONGEST_READ] + generator.normal(0.0, 12.0, LONGEST_READ)
        signals.append(raw.astype(np.int16))
    start_time = 0
    for tag in range(1, count + 1):
        samples = int(math.exp(generator.uniform(math.log(SHORTEST_READ), math.log(LONGEST_READ))))
        offset = int(generator.integers(0, LONGEST_READ - samples + 1))
        start_time += int(generator.integers(1000, 20000))
        yield {
            "read_tag": tag,
            "read_id": str(uuid.UUID(bytes=generator.bytes(16), version=4)),
            "raw_data": signals[tag % SIGNAL_POOL][offset:offset + samples],
            "daq_offset": 10.0,
            "daq_scaling": 0.175,
            "sampling_rate": SAMPLING_RATE,
            "start_time": start_time,
            "channel": int(generator.integers(1, 3001)),
            "mux": int(generator.integers(1, 5)),
            "duration": samples,
            "run_id": "demo_run_0",
        }


class Progress:
    """Reads back out of the total, with reads and samples per second: a tqdm bar when tqdm is
    installed, otherwise one line redrawn at most ten times a second (a new line every second
    when standard error is no terminal)."""

    def __init__(self, total):
        self.total = total
        self.start = time.monotonic()
        self.reads = 0
        self.samples = 0
        self.last_drawn = 0.0
        self.on_terminal = sys.stderr.isatty()
        self.interval = 0.1 if self.on_terminal else 1.0
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, unit=" reads", file=sys.stderr, smoothing=0.1)

    def advance(self, reads, samples):
        self.reads += reads
        self.samples += samples
        now = time.monotonic()
        if self.bar is not None:
            self.bar.update(reads)
            self.bar.set_postfix_str(f"{self.samples / max(now - self.start, 1e-9) / 1e6:.1f} M samples/s",
                                     refresh=False)
        elif now - self.last_drawn >= self.interval:
            self.last_drawn = now
            self.draw(now)

    def draw(self, now):
        elapsed = max(now - self.start, 1e-9)
        line = (f"{self.reads}/{self.total} reads  {self.reads / elapsed:.0f} reads/s  "
                f"{self.samples / elapsed / 1e6:.1f} M samples/s")
        sys.stderr.write(f"\r{line}  " if self.on_terminal else line + "\n")
        sys.stderr.flush()

    def close(self):
        if self.bar is not None:
            self.bar.close()
            return
        self.draw(time.monotonic())
        if self.on_terminal:
            sys.stderr.write("\n")


def connect(address, config):
    client = SeqRelay(address, config, CLIENTS)
    if client.set_params({"client_name": "seq_relay_demo"}) != SeqRelay.success:
        raise RuntimeError("the client refused its parameters")
    result = client.connect()
    if result != SeqRelay.success:
        raise RuntimeError(f"could not connect to {address} ({result.name}): {client.get_error_message()}")
    return client


class Collector:
    """Takes the called reads in and writes their SAM lines."""

    def __init__(self, sam_file):
        self.sam_file = sam_file
        self.back = 0
        self.called = 0
        self.sam_lines = 0
        self.without_sam = 0
        self.tags = set()
        self.duplicates = 0

    def collect(self, client):
        """Takes every completed read; the number of reads and of their samples."""
        reads = samples = 0
        for group in client.get_completed_reads():
            for read in group:
                # A read the server split comes back as its parts, sub tag 0 being the read itself.
                if read["sub_tag"] == 0:
                    reads += 1
                    samples += len(read["datasets"].get("raw_data", ()))
                    self.take(read)
        self.back += reads
        return reads, samples

    def take(self, read):
        if read["read_tag"] in self.tags:
            self.duplicates += 1
        self.tags.add(read["read_tag"])
        if "sequence" in read["datasets"]:
            self.called += 1
        record = read["metadata"].get("alignment_sam_record")
        if record is None:
            self.without_sam += 1
            return
        self.sam_file.write(record + "\n")
        self.sam_lines += record.count("\n") + 1


def stream(client, reads, total, collector, progress):
    """Passes every read and collects until all have come back or nothing has for a while; the
    reads and samples sent."""
    sent = sent_samples = 0
    pending = next(reads, None)
    last_back = time.monotonic()
    while collector.back < total:
        passed = False
        if pending is not None:
            result = client.pass_read(pending, PASS_WAIT_MS)
            if result == SeqRelay.read_accepted:
                sent += 1
                sent_samples += len(pending["raw_data"])
                pending = next(reads, None)
                passed = True
            elif result != SeqRelay.queue_full:
                raise RuntimeError(f"read {pending['read_tag']} was refused ({result.name}): "
                                   f"{client.get_error_message()}")
        back, samples = collector.collect(client)
        progress.advance(back, samples)
        now = time.monotonic()
        if back:
            last_back = now
        elif now - last_back > STALL_LIMIT_S:
            break
        elif not passed:
            time.sleep(IDLE_PAUSE_S)
    return sent, sent_samples


def run(arguments, address):
    print(f"pyrelay {'.'.join(map(str, SeqRelay.get_software_version()))}, protocol "
          f"{'.'.join(map(str, SeqRelay.get_protocol_version()))}; server at {address}, "
          f"configuration {arguments.config}", flush=True)
    client = connect(address, arguments.config)
    print(f"connected {CLIENTS} clients; sending {arguments.reads} reads", flush=True)
    out = pathlib.Path(arguments.out).resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    header, _ = client.get_alignment_sam_header()
    with open(out, "w", encoding="utf-8") as sam_file:
        sam_file.write(header if header else "@HD\tVN:1.6\tSO:unknown\n")
        collector = Collector(sam_file)
        progress = Progress(arguments.reads)
        start = time.monotonic()
        try:
            sent, sent_samples = stream(client, make_reads(arguments.reads), arguments.reads, collector, progress)
        finally:
            progress.close()
        elapsed = time.monotonic() - start
        client.finish(10)
        collector.collect(client)

    lost = sent - collector.back
    signal_bytes = 2 * sent_samples
    print(f"reads sent     {sent} ({sent_samples / 1e6:.1f} M samples, {signal_bytes / 1e6:.0f} MB of signal)")
    print(f"reads back     {collector.back} ({collector.called} called)")
    print(f"reads lost     {lost}")
    print(f"throughput     {sent / elapsed:.0f} reads/s, {sent_samples / elapsed / 1e6:.1f} M samples/s, "
          f"{signal_bytes / elapsed / 1e6:.1f} MB/s: {signal_bytes / elapsed / FLOW_CELL_BYTES_PER_S:.2f} flow cells' "
          f"worth of signal, in {elapsed:.1f} s")
    print(f"SAM lines      {collector.sam_lines} written to {out}")
    if collector.without_sam:
        print(f"               {collector.without_sam} reads came back without a SAM record: pyrelay gives one "
              f"to reads with modified-base probabilities or alignments only")
    if collector.duplicates:
        print(f"reads back more than once: {collector.duplicates}")
    complete = lost == 0 and collector.duplicates == 0 and collector.called == sent == arguments.reads
    return 0 if complete else 1


def main():
    arguments = parse_arguments()
    # A termination request ends the demo as Ctrl-C does, through the clean-up below.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    server = None
    try:
        address = arguments.address
        if address is None:
            server = TestServer(arguments.server_program)
            address = server.address
            print(f"started the test server (pid {server.process.pid})", flush=True)
        return run(arguments, address)
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    except RuntimeError as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1
    finally:
        if server is not None:
            server.stop()
            print("stopped the test server", flush=True)


if __name__ == "__main__":
    sys.exit(main())
