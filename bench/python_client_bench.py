#!/usr/bin/python3
"""Reads per second through the Python client against the bare exchange and the exported C++ client.

For reads of 4k, 40k and 400k samples and one or four clients, three halves carry the same reads
to one test basecall server (or, the bare half, the same frames to a replier that does nothing
else) in windows of the same number of reads (as many as the bare exchange carries in about
0.3 s):

- python: pyrelay.SeqRelay(address, config, num_threads=clients), driven from one Python thread
  as a Python program would, with 8 reads per client on their way (read dictionaries in,
  dictionaries of NumPy arrays out);
- cpp: as many apps::SeqRelay clients, each driven by a thread of its own with 8 reads on their
  way, and
- bare: one bare replier serving one bare requester per client,

the last two in the program python_client_peer (which also holds the server), driven over a
pipe. Every repetition runs one window of each half, in an order that changes from repetition
to repetition. Per repetition: "python_to_bare" is the Python rate over the bare rate,
"python_to_cpp" the Python time per read over the C++ time per read, "flow_cells" the Python
signal rate over that of one flow cell (3,000 channels at 5 kHz, 2 bytes a sample).

Speaks enough of Google Benchmark's command line (--benchmark_repetitions, --benchmark_out,
--benchmark_out_format=json, --benchmark_filter; other --benchmark_* flags are accepted and
ignored) and of its JSON report (one "iteration" entry per repetition, with its counters) for
run_benchmarks.py to run it as one of the programs. Needs a build with the module:

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DSEQ_RELAY_BUILD_BENCH=ON -DSEQ_RELAY_BUILD_PYTHON=ON
    cmake --build build-release
    /usr/bin/python3 bench/python_client_bench.py --build build-release
"""

import argparse
import itertools
import json
import pathlib
import re
import statistics
import subprocess
import sys
import time

BENCHMARK = "BM_PythonAgainstBareExchange"
SAMPLES = (4000, 40000, 400000)
CLIENTS = (1, 4)
READS_IN_FLIGHT = 8
# As long as the C++ drivers pause when nothing has come back, so that neither busies the
# client's lock more than the other.
IDLE_PAUSE_S = 0.0002
FLOW_CELL_BYTES_PER_S = 3000 * 5000 * 2


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-release", help="build folder (default build-release)")
    parser.add_argument("--benchmark_repetitions", type=int, default=5)
    parser.add_argument("--benchmark_out", default=None, help="JSON report to write")
    parser.add_argument("--benchmark_out_format", default="json", choices=["json"])
    parser.add_argument("--benchmark_filter", default=".", help="regular expression over the run names")
    arguments, rest = parser.parse_known_args()
    unknown = [argument for argument in rest if not argument.startswith("--benchmark_")]
    if unknown:
        parser.error(f"unrecognised arguments: {' '.join(unknown)}")
    return arguments


class PythonHalf:
    def __init__(self, pyrelay, address, clients, samples):
        import numpy as np

        self.client = pyrelay.SeqRelay(address, "cfg_dna_fast", num_threads=clients)
        self.accepted = pyrelay.SeqRelay.read_accepted
        if self.client.connect() != pyrelay.SeqRelay.success:
            raise RuntimeError("connect: " + self.client.get_error_message())
        self.signal = np.arange(samples, dtype=np.int16)
        self.in_flight = READS_IN_FLIGHT * clients
        self.next_tag = 1

    def run(self, reads):
        """Seconds for `reads` reads, made as dictionaries, to go to the server and come back."""
        client = self.client
        start = time.perf_counter()
        passed = done = 0
        while done < reads:
            while passed < reads and passed - done < self.in_flight:
                tag = self.next_tag
                self.next_tag += 1
                read = {
                    "read_tag": tag,
                    "read_id": f"read_{tag}",
                    "raw_data": self.signal,
                    "daq_offset": 4.5,
                    "daq_scaling": 0.25,
                    "sampling_rate": 4000.0,
                    "start_time": 1000 * tag,
                }
                if client.pass_read(read, 10000) != self.accepted:
                    raise RuntimeError("a read was refused")
                passed += 1
            completed = client.get_completed_reads()
            if not completed:
                time.sleep(IDLE_PAUSE_S)
            for group in completed:
                for read in group:
                    if "sequence" not in read["datasets"]:
                        raise RuntimeError("a read came back uncalled")
                done += len(group)
        return time.perf_counter() - start

    def close(self):
        self.client.finish()


class Peer:
    """python_client_peer: the server, the C++ clients and the bare exchange."""

    def __init__(self, program, samples, clients):
        self.process = subprocess.Popen([str(program), str(samples), str(clients)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 3 or line[0] != "ready":
            self.close()
            raise RuntimeError("python_client_peer did not start")
        self.address = line[1]
        self.reads_per_client = int(line[2])

    def run(self, half, reads_per_client):
        self.process.stdin.write(f"{half} {reads_per_client}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"python_client_peer failed in its {half} half")
        return float(line)

    def close(self):
        # The end of its input stops it, and its scratch endpoints go with it.
        try:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def measure(pyrelay, build, samples, clients, repetitions):
    """The counters of every repetition of one size and number of clients."""
    peer = Peer(build / "bench" / "python_client_peer", samples, clients)
    python_half = None
    try:
        python_half = PythonHalf(pyrelay, peer.address, clients, samples)
        per_client = peer.reads_per_client
        reads = per_client * clients
        halves = {
            "python": lambda: python_half.run(reads),
            "cpp": lambda: peer.run("api", per_client),
            "bare": lambda: peer.run("bare", per_client),
        }
        # One untimed window each, so that all start warm.
        for run in halves.values():
            run()
        orders = list(itertools.permutations(halves))
        entries = []
        for repetition in range(repetitions):
            seconds = {name: halves[name]() for name in orders[repetition % len(orders)]}
            rates = {name: reads / seconds[name] for name in seconds}
            entries.append({
                "python_reads_per_s": rates["python"],
                "cpp_reads_per_s": rates["cpp"],
                "bare_reads_per_s": rates["bare"],
                "python_to_bare": rates["python"] / rates["bare"],
                "python_to_cpp": seconds["python"] / seconds["cpp"],
                "cpp_to_bare": rates["cpp"] / rates["bare"],
                "flow_cells": rates["python"] * 2 * samples / FLOW_CELL_BYTES_PER_S,
            })
        return entries
    finally:
        if python_half is not None:
            python_half.close()
        peer.close()


def main():
    arguments = parse_arguments()
    build = pathlib.Path(arguments.build).resolve()
    module_folder = build / "python"
    if not any(module_folder.glob("pyrelay/__init__*.so")):
        print(f"python_client_bench: skipped, no pyrelay module in {module_folder} "
              "(build with -DSEQ_RELAY_BUILD_PYTHON=ON)")
        return 0
    sys.path.insert(0, str(module_folder))
    import pyrelay

    selected = re.compile(arguments.benchmark_filter)
    report = {"context": {"executable": __file__}, "benchmarks": []}
    for clients, samples in itertools.product(CLIENTS, SAMPLES):
        run_name = f"{BENCHMARK}/samples:{samples}/clients:{clients}"
        if not selected.search(run_name):
            continue
        entries = measure(pyrelay, build, samples, clients, arguments.benchmark_repetitions)
        for index, counters in enumerate(entries):
            report["benchmarks"].append({"name": run_name, "run_name": run_name, "run_type": "iteration",
                                         "repetitions": len(entries), "repetition_index": index,
                                         "iterations": 1, **counters})
        medians = {name: statistics.median(entry[name] for entry in entries) for name in entries[0]}
        print(f"{run_name}_median  " + " ".join(f"{name}={value:.4g}" for name, value in medians.items()),
              flush=True)
    if arguments.benchmark_out:
        pathlib.Path(arguments.benchmark_out).write_text(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
