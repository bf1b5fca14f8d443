#!/bin/sh
# Runs one suite's command behind the words of $DAVEVE_TEST_LAUNCHER, when
# set (`make memcheck` puts valgrind there), so that ctest's list of suites
# and their environment serves every way of running them.
set -f
exec ${DAVEVE_TEST_LAUNCHER:-} "$@"
