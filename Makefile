# Entry points: make (build), make demo, make test, make leaks, make bench,
# make stress, make asan, make memcheck, make fuzz, make install PREFIX=...
BUILD ?= build
JOBS ?= 2
FIND_PY := scripts/find-python2.sh
CMAKE_ARGS ?=

.PHONY: all build deps configure demo test leaks bench stress asan memcheck fuzz install clean format

all: build

deps:
	@scripts/deps.sh

# Configures once per build directory; CMake re-runs itself when inputs change.
$(BUILD)/CMakeCache.txt: | deps
	@py=$$($(FIND_PY)) || exit 1; \
	cmake -S . -B $(BUILD) -DPython2_EXECUTABLE="$$py" $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@py=$$($(FIND_PY)) || exit 1; PYTHONPATH=$(BUILD)/python "$$py" examples/stream.py

# Each suite has 600 s unless it sets a TIMEOUT of its own.
SUITE_TIMEOUT ?= 600
CTEST := ctest --output-on-failure --timeout $(SUITE_TIMEOUT)

test: build
	cd $(BUILD) && $(CTEST) -j $(JOBS)

# The leak loops at full size: 10**6 calls a path (`test` runs 10**5).
leaks: build
	cd $(BUILD) && DAVEVE_LEAK_CALLS=1000000 $(CTEST) -R '^python\.test_leaks$$'

# The event thread storm at full size: 4 native threads x 100,000 events
# each, while the main thread keeps running Python code; then 1,000 forks
# under a running feed, in the stand-in alone and through the module; then
# the exit storms at 1,000 runs each: exits while 8 native threads deliver
# and while the feed runs at timer 0, SystemExit off the main thread (125
# runs of each of its 8 cases), racing exits (334 of each of 3 races), and
# against a library whose stop waits 1,000 exits during a waiting stop and
# 1,000 Ctrl-Cs during a run; and 1,000 stop-then-close runs (`test` runs
# them all small).
stress: build
	cd $(BUILD) && DAVEVE_STRESS_EVENTS=100000 $(CTEST) -R '^python\.test_event_threads$$'
	cd $(BUILD) && DAVEVE_STRESS_FORKS=1000 $(CTEST) -R '^(standin\.Fork\.|python\.test_fork$$)'
	cd $(BUILD) && DAVEVE_STRESS_EXITS=1000 DAVEVE_STRESS_SYSTEM_EXITS=125 DAVEVE_STRESS_RACING_EXITS=334 DAVEVE_STRESS_WAITING_STOPS=1000 $(CTEST) -R '^python\.test_process_exit$$'
	cd $(BUILD) && DAVEVE_STRESS_STOPS=1000 $(CTEST) -R '^python\.test_stop$$'

# Timings only, never part of `test`: prints one table of ratios to the
# baselines measured in the same run.
bench: build
	cmake --build $(BUILD) --target floormod -j $(JOBS)
	@py=$$($(FIND_PY)) || exit 1; \
	PYTHONPATH=$(BUILD)/python:$(BUILD)/bench "$$py" bench/run.py $(BENCH_ARGS)

# The module and the stand-in built with ASan + UBSan in their own build
# directory, the stand-in's GoogleTest suites run there, then ctest's Python
# suites (label python) with the runtimes preloaded into the interpreter,
# through scripts/run-suites.sh, which fails on any process's report.
# SUITES=... picks some, LABEL=... another label; DAVEVE_TEST_SCALE lowers
# the repeat counts, 0.1 by default.
ASAN_BUILD ?= build-asan
asan:
	$(MAKE) build BUILD=$(ASAN_BUILD) CMAKE_ARGS="-DDAVEVE_SANITIZE=ON $(CMAKE_ARGS)"
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 $(CTEST) -j $(JOBS) -R '^standin\.'
	JOBS=$(JOBS) LABEL=$(LABEL) scripts/run-suites.sh asan $(ASAN_BUILD) $(SUITES)

# ctest's Python suites with the label memcheck (all but test_install) under
# valgrind memcheck, against the ordinary build: SUITES=... picks some,
# LABEL=... another label (memcheck_ci: the ones CI runs); DAVEVE_TEST_SCALE
# 0.01 by default.
memcheck: build
	JOBS=$(JOBS) LABEL=$(LABEL) scripts/run-suites.sh memcheck $(BUILD) $(SUITES)

# A long seeded fuzzing run: FUZZ_SECONDS (60), FUZZ_SEED (from the clock).
FUZZ_SECONDS ?= 60
fuzz: build
	@py=$$($(FIND_PY)) || exit 1; \
	PYTHONPATH=$(BUILD)/python:tests/python PYTHONDONTWRITEBYTECODE=1 \
	"$$py" tests/python/test_fuzz.py --seconds $(FUZZ_SECONDS) $(if $(FUZZ_SEED),--seed $(FUZZ_SEED))

# Installs the daveve package (module and stand-in library included) for
# the interpreter under PREFIX, through pip and setup.py, from a source
# distribution (MANIFEST.in), so that no build directory is copied.
install:
	@test -n "$(PREFIX)" || { echo "usage: make install PREFIX=/some/prefix" >&2; exit 2; }
	@py=$$($(FIND_PY)) || exit 1; \
	tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	"$$py" setup.py -q egg_info --egg-base "$$tmp" sdist --dist-dir "$$tmp" && \
	"$$py" -m pip install --no-index --no-build-isolation --prefix "$(PREFIX)" "$$tmp"/daveve-*.tar.gz

clean:
	rm -rf $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')
