#!/usr/bin/env bash
# Makes sure the Debian packages the build and the tests need are present.
# As root it installs what is missing with apt-get; otherwise it names them.
# Each package is looked for by a command or a file it ships first, so that
# when nothing is missing (every `make`) no package manager runs.
#
#   scripts/deps.sh [package ...]   (extra packages, each found by a command
#                                    of its own name)
set -eu
need=()
check() { # check <package> <command, or /path of a file it ships>
  case "$2" in
    /*) [ -e "$2" ] && return 0 ;;
    *) command -v "$2" >/dev/null 2>&1 && return 0 ;;
  esac
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need+=("$1")
}
check cmake cmake
check g++ g++
check make make
check nlohmann-json3-dev /usr/include/nlohmann/json.hpp
check libgtest-dev /usr/include/gtest/gtest.h
check libbenchmark-dev /usr/include/benchmark/benchmark.h
for extra in "$@"; do check "$extra" "$extra"; done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing missing packages: ${need[*]}" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >&2
else
  echo "error: missing Debian packages: ${need[*]} (install them with apt-get as root)" >&2
  exit 1
fi
