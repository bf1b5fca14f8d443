# Entry points: make (build), make demo, make test, make bench, make stress,
# make asan, make memcheck, make fuzz, make install PREFIX=...
BUILD ?= build
JOBS ?= 2
FIND_PY := scripts/find-python2.sh
CMAKE_ARGS ?=

.PHONY: all build deps configure demo test bench stress asan memcheck fuzz install clean format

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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The event thread storm at full size: 4 native threads x 100,000 events
# each, while the main thread keeps running Python code (`test` runs it small).
stress: build
	cd $(BUILD) && DAVEVE_STRESS_EVENTS=100000 ctest --output-on-failure -R '^python\.test_event_threads$$'

# Timings only, never part of `test`: prints one table of ratios to the
# baselines measured in the same run.
bench: build
	cmake --build $(BUILD) --target floormod -j $(JOBS)
	@py=$$($(FIND_PY)) || exit 1; \
	PYTHONPATH=$(BUILD)/python:$(BUILD)/bench "$$py" bench/run.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')
