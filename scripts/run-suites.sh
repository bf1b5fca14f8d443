#!/usr/bin/env bash
# Runs the Python suites under AddressSanitizer + UndefinedBehaviorSanitizer
# or under valgrind memcheck, against the module built in <build dir>.
#
#   scripts/run-suites.sh asan <build dir> [suite ...]
#   scripts/run-suites.sh memcheck <build dir> [suite ...]
#
# A suite is the stem of a tests/python/test_*.py file (test_leaks) or its
# short name (leaks); all of them by default (memcheck leaves out
# test_install, which builds and installs with pip and cmake). The repeat
# counts of the suites follow DAVEVE_TEST_SCALE, lowered here by default.
# Suites run JOBS at a time; each process writes its sanitizer or valgrind
# report to a file of its own under <build dir>/<tool>-logs, and those
# reports are printed at the end. Exit status 1 if any suite fails or any
# process reported an error.
set -euo pipefail

tool=${1:?usage: run-suites.sh asan|memcheck <build dir> [suite ...]}
build=${2:?usage: run-suites.sh asan|memcheck <build dir> [suite ...]}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
py=$("$root/scripts/find-python2.sh")
jobs=${JOBS:-2}
suite_timeout=${SUITE_TIMEOUT:-1800}
logs="$build/$tool-logs"
rm -rf "$logs"
mkdir -p "$logs"

suites=()
for s in "$@"; do
  s=${s%.py}
  [[ $s == test_* ]] || s="test_$s"
  [ -f "$root/tests/python/$s.py" ] || { echo "no suite $s" >&2; exit 2; }
  suites+=("$s")
done
if [ ${#suites[@]} -eq 0 ]; then
  for f in "$root"/tests/python/test_*.py; do
    s=$(basename "$f" .py)
    [ "$tool" = memcheck ] && [ "$s" = test_install ] && continue
    suites+=("$s")
  done
fi

export PYTHONPATH="$build/python:$root/tests/python"
export PYTHONDONTWRITEBYTECODE=1
export DAVEVE_SOURCE_DIR="$root"

case "$tool" in
  asan)
    export DAVEVE_TEST_SCALE=${DAVEVE_TEST_SCALE:-0.1}
    # malloc_context_size=2 records only the allocator's caller, which is
    # what the leak suppressions look at (see tests/sanitizers/lsan.supp).
    export ASAN_OPTIONS="detect_leaks=1:malloc_context_size=2:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$logs/asan"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
    # The interpreter is not instrumented: the runtimes come first in the
    # process by preloading, into the interpreter only (not into this
    # script's tools); child interpreters inherit it.
    runner=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)")
    ;;
  memcheck)
    export DAVEVE_TEST_SCALE=${DAVEVE_TEST_SCALE:-0.01}
    # Child interpreters run under memcheck too; build tools do not.
    runner=(valgrind -q --tool=memcheck --error-exitcode=1
            --suppressions="$root/tests/valgrind/python.supp"
            --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
            --num-callers=30 --trace-children=yes
            "--trace-children-skip=*/cmake,*/ctest,*make,*/cc,*/c++,*/gcc*,*/g++*,*/cc1*,*/ld,*/ld.*,*/as,*/collect2,*/sh,*/bash,*/git"
            "--log-file=$logs/%p.memcheck")
    ;;
  *)
    echo "unknown tool $tool (asan or memcheck)" >&2
    exit 2
    ;;
esac

run_one() {
  local s=$1 started rc
  started=$(date +%s)
  set +e
  (cd "$root/tests/python" &&
     timeout --signal=KILL "$suite_timeout" ${runner[@]+"${runner[@]}"} "$py" -m unittest -v "$s") \
    >"$logs/$s.out" 2>&1
  rc=$?
  set -e
  echo "$rc $(( $(date +%s) - started ))" >"$logs/$s.rc"
  if [ "$rc" = 0 ]; then
    printf '%-32s ok     %4ss\n' "$s" "$(( $(date +%s) - started ))"
  else
    printf '%-32s FAILED %4ss (exit %s)\n' "$s" "$(( $(date +%s) - started ))" "$rc"
  fi
}
export -f run_one
export root py logs suite_timeout
export RUNNER="${runner[*]:-}"

echo "$tool: ${#suites[@]} suites, DAVEVE_TEST_SCALE=$DAVEVE_TEST_SCALE, $jobs at a time"
started=$(date +%s)
# Arrays do not cross into the xargs children: the runner travels as words.
printf '%s\n' "${suites[@]}" |
  xargs -P "$jobs" -I{} bash -c 'set -f; runner=($RUNNER); set +f; run_one "$1"' _ {}

status=0
for s in "${suites[@]}"; do
  read -r rc _ <"$logs/$s.rc" || rc=1
  if [ "$rc" != 0 ]; then
    status=1
    echo "===== $s (exit $rc) ====="
    tail -n 60 "$logs/$s.out"
  fi
done
# Reports of processes that found an error (memcheck logs are empty when
# a process had nothing to report).
for f in "$logs"/asan.* "$logs"/ubsan.* "$logs"/*.memcheck; do
  [ -s "$f" ] || continue
  status=1
  echo "===== report: $(basename "$f") ====="
  head -n 80 "$f"
done
echo "$tool: $([ $status = 0 ] && echo clean || echo FAILED) in $(( $(date +%s) - started ))s"
exit $status
