# Entry points: `make demo` streams reads through the test server, `make test` builds and runs
# every test.
# Both install missing Debian packages first when run as root.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
BENCH_BUILD ?= build-release
WHEEL_BUILD ?= build-wheel
BENCH_REPETITIONS ?= 10
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

PACKAGES := libzmq3-dev cppzmq-dev libflatbuffers-dev flatbuffers-compiler \
	libboost-log-dev libboost-filesystem-dev libboost-thread-dev \
	libboost-date-time-dev libboost-system-dev \
	rapidjson-dev libmsgsl-dev zlib1g-dev libdeflate-dev libisal-dev \
	pybind11-dev python3-dev python3-numpy python3-pytest python3-tqdm \
	python3-pip python3-venv python3-wheel \
	libgtest-dev libgmock-dev libbenchmark-dev ninja-build cmake g++ pkg-config \
	samtools tabix
BENCH_PACKAGES := libhts-dev
FUZZ_PACKAGES := clang libclang-rt-14-dev

.PHONY: deps bench-deps fuzz-deps configure build test demo wheel asan-test tsan-test bench fuzz clean

# Installs whatever of the list is missing (as root), or says what to install.
define ensure_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages:$$missing (run as root or install them)"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call ensure_packages,$(PACKAGES))

bench-deps: deps
	$(call ensure_packages,$(BENCH_PACKAGES))

fuzz-deps: deps
	$(call ensure_packages,$(FUZZ_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Python example streams reads through the test server program, which it starts on an
# ipc:// address of its own and stops at the end, also on failure or Ctrl-C. Builds only what it
# needs. More options through DEMO_ARGS, e.g. DEMO_ARGS="--reads 500".
DEMO_OUT ?= $(BUILD)/demo/called_reads.sam
DEMO_ARGS ?=
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target seq_relay pyrelay seq_relay_test_server
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/demo.py \
	  --server-program $(BUILD)/test_server/seq_relay_test_server --out $(DEMO_OUT) $(DEMO_ARGS)

# A wheel of pyrelay with its copy of libseq_relay, packed offline into $(WHEEL_BUILD)/wheel/:
# an optimised build of its own (the everyday build folder is left as it is), stripped, without
# paths of this machine. Install it with pip install --no-index into a virtual environment made
# with --system-site-packages, which sees Debian's NumPy.
wheel: deps
	cmake -S . -B $(WHEEL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEQ_RELAY_BUILD_TESTS=OFF \
	  -DSEQ_RELAY_BUILD_PYTHON=ON $(CMAKE_ARGS)
	cmake --build $(WHEEL_BUILD) -j $(JOBS) --target pyrelay_wheel

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (halt on first error).
asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DSEQ_RELAY_SANITIZE=address,undefined -DSEQ_RELAY_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE 'python|install|soak'

# Unit tests under ThreadSanitizer.
tsan-test: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DSEQ_RELAY_SANITIZE=thread -DSEQ_RELAY_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -LE 'python|install|soak'

# Every libFuzzer target for FUZZ_SECONDS each, under ASan and UBSan, starting from its seed corpus
# in tests/fuzz_corpus/<target>/ (new inputs go to a scratch copy, not the source tree). An input
# that fails a target (crash, leak, undefined behaviour, time-out) is copied into that target's
# seed folder, so that every build replays it from then on, and the run stops.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSEQ_RELAY_BUILD_FUZZ=ON -DSEQ_RELAY_BUILD_TESTS=OFF -DSEQ_RELAY_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); \
	  work=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$work; \
	  found=$(FUZZ_BUILD)/failing/$$name; rm -rf $$found; mkdir -p $$found; \
	  seeds=tests/fuzz_corpus/$$name; [ -d $$seeds ] || seeds=; \
	  log=$(FUZZ_BUILD)/$$name.log; echo "== $$name ($(FUZZ_SECONDS) s, log in $$log)"; \
	  scratch=$(abspath $(FUZZ_BUILD))/tmp; mkdir -p $$scratch; \
	  if ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	      TMPDIR=$$scratch "$$f" -max_total_time=$(FUZZ_SECONDS) \
	      -print_final_stats=1 -artifact_prefix=$$found/ $$work $$seeds > $$log 2>&1; then \
	    grep -E '^Done|number_of_executed_units' $$log || true; \
	  else \
	    tail -n 80 $$log; mkdir -p tests/fuzz_corpus/$$name; \
	    for input in $$found/*; do \
	      [ -f "$$input" ] || continue; cp "$$input" tests/fuzz_corpus/$$name/; \
	      echo "failing input copied to tests/fuzz_corpus/$$name/$$(basename $$input)"; \
	    done; \
	    echo "$$name FAILED"; exit 1; \
	  fi; \
	done

# Every benchmark in Release, the Python module's under Debian's interpreter (it has NumPy), then
# the summary table of bench/summary_rows.txt.
bench: bench-deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEQ_RELAY_BUILD_TESTS=OFF \
	  -DSEQ_RELAY_BUILD_BENCH=ON -DSEQ_RELAY_BUILD_PYTHON=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	/usr/bin/python3 bench/run_benchmarks.py $(BENCH_BUILD)/bench --repetitions $(BENCH_REPETITIONS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(WHEEL_BUILD)
