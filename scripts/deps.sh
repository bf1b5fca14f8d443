#!/usr/bin/env bash
# Makes sure the Debian packages the build and the tests need are present.
# As root it installs what is missing with apt-get; otherwise it names them.
set -eu
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
check() { # check <package> [command]
  if [ $# -gt 1 ]; then command -v "$2" >/dev/null 2>&1 && return 0; fi
  have_pkg "$1" || need+=("$1")
}
check cmake cmake
check g++ g++
check make make
check nlohmann-json3-dev
check libgtest-dev
check libbenchmark-dev
for extra in "$@"; do check "$extra"; done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing missing packages: ${need[*]}" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >&2
else
  echo "error: missing Debian packages: ${need[*]} (install them with apt-get as root)" >&2
  exit 1
fi
