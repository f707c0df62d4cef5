#!/usr/bin/env bash
# No two modules of the program or the host include each other round a loop:
# every "#include" of a source tree as an edge from file to header (a
# module's .h and .cpp as one node), sorted by tsort, which names any loop.
# Usage: include_loops.sh SRC_DIR
set -euo pipefail
cd "$1"
edges=$(grep -r --include='*.cpp' --include='*.h' -o '^#include "[^"]*"' . |
  sed -E 's#^\./([^:]*)\.(cpp|h):\#include "([^"]*)\.h"$#\1 \3#' |
  awk '$1 != $2')
if ! out=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null); then
  echo "include loop among the modules:" >&2
  echo "$out" >&2
  exit 1
fi
[ -z "$out" ] || { echo "$out" >&2; exit 1; }
