#!/usr/bin/env bash
# The room check catches what it is there for. A copy of the real host with
# one include planted upward must fail and name that include; small trees
# show the other ways out of the order (a room the list lacks, a relative
# include) and that an include down or within a room passes.
# Usage: host_rooms_test.sh HOST_DIR ARCHITECTURE_MD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect NAME pass|fail TREE PAGE [TEXT]: the check's verdict, and TEXT in
# what it says when it fails.
expect() {
  local name=$1 verdict=$2 tree=$3 list=$4 text=${5:-}
  local out status=0
  out=$(bash "$here/host_rooms.sh" "$tree" "$list" 2>&1) || status=$?
  if [ "$verdict" = pass ] && [ "$status" -ne 0 ]; then
    echo "$name: the check failed where it should pass: $out" >&2
    failed=1
  elif [ "$verdict" = fail ] && [ "$status" -eq 0 ]; then
    echo "$name: the check passed where it should fail" >&2
    failed=1
  elif [ -n "$text" ] && [[ "$out" != *"$text"* ]]; then
    echo "$name: the check did not say '$text': $out" >&2
    failed=1
  fi
}

# The real host, then the same with the trace (bottom room) including the
# handles (top room).
cp -r "$host" "$work/host"
expect real_host pass "$work/host" "$page"
printf '#include "platform/host/kernel/handles.h"\n' >>"$work/host/services/trace.cpp"
line=$(wc -l <"$work/host/services/trace.cpp")
expect planted_upward fail "$work/host" "$page" \
  "services/trace.cpp:$line: includes kernel/handles.h: room kernel/ is not below room services/"

# Small trees under a list of three rooms.
printf '# rooms\n\n```rooms\ntop/      uses both\nmiddle/   uses the bottom\nbottom/   uses nothing\n```\n' >"$work/list.md"
tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/top" "$work/tree/middle" "$work/tree/bottom"
  : >"$work/tree/bottom/b.h"
  printf '#include "platform/host/bottom/b.h"\n' >"$work/tree/middle/m.h"
  printf '#include "platform/host/middle/m.h"\n#include "platform/host/top/t.h"\n' >"$work/tree/top/t.cpp"
  : >"$work/tree/top/t.h"
}
tree
expect down_and_within pass "$work/tree" "$work/list.md"
tree
printf '#include <vector>\n#include "platform/host/middle/m.h"\n' >"$work/tree/bottom/b.h"
expect one_room_up fail "$work/tree" "$work/list.md" "bottom/b.h:2: includes middle/m.h"
tree
printf '#include "platform/host/top/t.h"\n' >>"$work/tree/middle/m.h"
expect two_rooms_up fail "$work/tree" "$work/list.md" "middle/m.h:2: includes top/t.h"
tree
mkdir "$work/tree/extra"
: >"$work/tree/extra/e.h"
expect room_not_listed fail "$work/tree" "$work/list.md" "extra/e.h: its room extra/"
tree
printf '#include "platform/host/extra/e.h"\n' >>"$work/tree/top/t.cpp"
expect include_of_unlisted_room fail "$work/tree" "$work/list.md" "top/t.cpp:3: includes extra/e.h"
tree
printf '#include "../top/t.h"\n' >"$work/tree/bottom/b.h"
expect relative_include fail "$work/tree" "$work/list.md" "bottom/b.h:1: includes (relative) ../top/t.h"
tree
printf '# rooms\n\nnone here\n' >"$work/empty.md"
expect no_list fail "$work/tree" "$work/empty.md" "no \`\`\`rooms list"

exit "$failed"
