#!/usr/bin/env bash
# Prints the real path of a working CPython 2.7 interpreter, or explains on
# stderr what was tried and exits 1. pyenv's python2.7 shim exists on PATH
# even when it cannot run, so every candidate is actually executed.
set -u
tried=()
works() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (2, 7) else 1)' >/dev/null 2>&1
}
real() {
  "$1" -c 'import sys; print(sys.executable)' 2>/dev/null
}
if [ -n "${PYTHON2:-}" ]; then
  tried+=("\$PYTHON2=$PYTHON2")
  if works "$PYTHON2"; then real "$PYTHON2"; exit 0; fi
fi
if command -v python2.7 >/dev/null 2>&1; then
  tried+=("python2.7 on PATH ($(command -v python2.7))")
  if works python2.7; then real python2.7; exit 0; fi
else
  tried+=("python2.7 on PATH (not found)")
fi
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
found=0
for c in "$root"/versions/2.7*/bin/python2.7; do
  [ -e "$c" ] || continue
  found=1
  tried+=("$c")
  if works "$c"; then real "$c"; exit 0; fi
done
[ "$found" = 1 ] || tried+=("$root/versions/2.7*/bin/python2.7 (none)")
{
  echo "error: no working CPython 2.7 interpreter found. Tried:"
  for t in "${tried[@]}"; do echo "  - $t"; done
  echo "Set PYTHON2 to the path of a python2.7 that has its headers installed."
} >&2
exit 1
