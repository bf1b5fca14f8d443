#!/usr/bin/env bash
# Runs ctest's Python suites under AddressSanitizer + UndefinedBehaviorSanitizer
# or under valgrind memcheck, and fails on any report a process wrote: ctest
# sees only each suite's exit status, while every process (child
# interpreters included) writes its report to a file of its own.
#
#   scripts/run-suites.sh asan <sanitizer build dir> [suite ...]
#   scripts/run-suites.sh memcheck <build dir> [suite ...]
#
# The suites are ctest's (tests/CMakeLists.txt): by default those with the
# label python (asan) or memcheck (memcheck, which leaves out test_install),
# or with the label LABEL; a suite named here is the stem of a
# tests/python/test_*.py file (test_leaks) or its short name (leaks). The
# repeat counts follow DAVEVE_TEST_SCALE, lowered here by default. JOBS
# suites at a time, each bounded by SUITE_TIMEOUT seconds (1800). The
# reports are written under <build dir>/<tool>-logs and printed at the end.
# Exit status 1 if any suite fails or any process reported an error.
set -euo pipefail

usage="usage: run-suites.sh asan|memcheck <build dir> [suite ...]"
tool=${1:?$usage}
build=${2:?$usage}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
logs="$build/$tool-logs"

select=()
if [ $# -gt 0 ]; then
  names=()
  for s in "$@"; do
    s=${s%.py}
    [[ $s == test_* ]] || s="test_$s"
    [ -f "$root/tests/python/$s.py" ] || { echo "no suite $s" >&2; exit 2; }
    names+=("$s")
  done
  select=(-R "^python\\.($(IFS='|'; echo "${names[*]}"))\$")
fi

case "$tool" in
  asan)
    grep -q '^DAVEVE_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
      { echo "$build is not a sanitizer build (-DDAVEVE_SANITIZE=ON)" >&2; exit 2; }
    [ ${#select[@]} -gt 0 ] || select=(-L "^${LABEL:-python}\$")
    export DAVEVE_TEST_SCALE=${DAVEVE_TEST_SCALE:-0.1}
    # malloc_context_size=2 records only the allocator's caller, which is
    # what the leak suppressions look at (see tests/sanitizers/lsan.supp).
    # The runtimes are preloaded by the suites' own command in that build.
    export ASAN_OPTIONS="detect_leaks=1:malloc_context_size=2:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$logs/asan"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
    ;;
  memcheck)
    [ ${#select[@]} -gt 0 ] || select=(-L "^${LABEL:-memcheck}\$")
    export DAVEVE_TEST_SCALE=${DAVEVE_TEST_SCALE:-0.01}
    # Split into words by tests/launch.sh, so no word may hold a space.
    # Child interpreters run under memcheck too; build tools do not.
    case "$root$logs" in *" "*) echo "memcheck: no spaces in $root or $logs" >&2; exit 2 ;; esac
    export DAVEVE_TEST_LAUNCHER="valgrind -q --tool=memcheck --error-exitcode=1
      --suppressions=$root/tests/valgrind/python.supp
      --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
      --num-callers=30 --trace-children=yes
      --trace-children-skip=*/cmake,*/ctest,*make,*/cc,*/c++,*/gcc*,*/g++*,*/cc1*,*/ld,*/ld.*,*/as,*/collect2,*/sh,*/bash,*/git
      --log-file=$logs/%p.memcheck"
    ;;
  *)
    echo "unknown tool $tool (asan or memcheck)" >&2
    exit 2
    ;;
esac

rm -rf "$logs"
mkdir -p "$logs"
echo "$tool: ${select[*]}, DAVEVE_TEST_SCALE=$DAVEVE_TEST_SCALE, ${JOBS:-2} at a time"
started=$(date +%s)
status=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j "${JOBS:-2}" \
   --timeout "${SUITE_TIMEOUT:-1800}" "${select[@]}") || status=1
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
