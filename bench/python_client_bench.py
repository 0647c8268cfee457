#!/usr/bin/python3
"""Per-read cost of the Python client against the exported C++ client.

Both pass reads of the same size to one test basecall server and collect them called, keeping
the same number of reads in flight: the Python half through pyrelay (read dictionaries in,
dictionaries of NumPy arrays out), the C++ half through apps::SeqRelay in the program
python_client_baseline, which this script drives over a pipe. The halves take turns in windows
of the same number of reads, in alternating order; "python_to_cpp" is the ratio of their times
per read in one repetition, and its median over the repetitions is the figure (goal: at most
1.3 for reads of 4000 samples).

Needs a build with the module and the benchmarks:

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DSEQ_RELAY_BUILD_BENCH=ON -DSEQ_RELAY_BUILD_PYTHON=ON
    cmake --build build-release
    /usr/bin/python3 bench/python_client_bench.py --build build-release
"""

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 1.3
# Both halves pause this long when nothing has come back, so that neither busies the client's
# lock more than the other.
IDLE_PAUSE_S = 0.0002


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-release", help="build folder (default build-release)")
    parser.add_argument("--samples", type=int, default=4000, help="samples per read (default 4000)")
    parser.add_argument("--reads", type=int, default=2000, help="reads per window (default 2000)")
    parser.add_argument("--in-flight", type=int, default=8, help="reads on their way (default 8)")
    parser.add_argument("--repetitions", type=int, default=9, help="repetitions (default 9)")
    return parser.parse_args()


class PythonHalf:
    def __init__(self, pyrelay, address, samples, in_flight):
        import numpy as np

        self.client = pyrelay.SeqRelay(address, "cfg_dna_fast")
        self.success = pyrelay.SeqRelay.success
        self.accepted = pyrelay.SeqRelay.read_accepted
        if self.client.connect() != self.success:
            raise RuntimeError("connect: " + self.client.get_error_message())
        self.signal = np.arange(samples, dtype=np.int16)
        self.in_flight = in_flight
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


class CppHalf:
    def __init__(self, program, address, samples, in_flight):
        self.process = subprocess.Popen(
            [str(program), address, str(samples), str(in_flight)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the C++ half did not start")

    def run(self, reads):
        self.process.stdin.write(f"run {reads}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the C++ half failed")
        return float(line)

    def close(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.process.wait(timeout=60)


def main():
    arguments = parse_arguments()
    build = pathlib.Path(arguments.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import pyrelay

    directory = tempfile.mkdtemp(prefix="pyrelay_bench_")
    address = f"ipc://{directory}/bench.sock"
    server = subprocess.Popen(
        [str(build / "test_server" / "seq_relay_test_server"), "--endpoint", address],
        stdout=subprocess.PIPE,
        text=True,
    )
    halves = []
    try:
        server.stdout.readline()
        python_half = PythonHalf(pyrelay, address, arguments.samples, arguments.in_flight)
        halves.append(python_half)
        cpp_half = CppHalf(build / "bench" / "python_client_baseline", address, arguments.samples,
                           arguments.in_flight)
        halves.append(cpp_half)
        # One untimed window each, so that both start warm.
        python_half.run(arguments.reads)
        cpp_half.run(arguments.reads)

        python_times, cpp_times, ratios = [], [], []
        for repetition in range(arguments.repetitions):
            order = (python_half, cpp_half) if repetition % 2 == 0 else (cpp_half, python_half)
            times = {half: half.run(arguments.reads) for half in order}
            python_times.append(times[python_half] / arguments.reads)
            cpp_times.append(times[cpp_half] / arguments.reads)
            ratios.append(python_times[-1] / cpp_times[-1])
    finally:
        for half in halves:
            half.close()
        server.terminate()
        server.wait(timeout=60)
        shutil.rmtree(directory, ignore_errors=True)

    median = statistics.median(ratios)
    print(f"python_client_bench: {arguments.samples} samples per read, {arguments.reads} reads per window, "
          f"{arguments.in_flight} in flight, {arguments.repetitions} repetitions")
    print(f"  python_us_per_read  {statistics.median(python_times) * 1e6:10.1f}")
    print(f"  cpp_us_per_read     {statistics.median(cpp_times) * 1e6:10.1f}")
    print(f"  python_to_cpp       {median:10.3f}   (min {min(ratios):.3f}, max {max(ratios):.3f}; goal <= {GOAL})")


if __name__ == "__main__":
    main()
