#!/usr/bin/env bash
# The host's rooms point one way: a file may include its own room and the
# rooms below it, never one above. The order is the "rooms" list of the
# architecture page (top first, one room a line, the room's name as its
# first word), so the page and the build cannot disagree. A file's room is
# the first part of its path below the host folder ("kernel/" for
# kernel/exec.cpp; "main.cpp" for a file that sits in the folder itself).
# Usage: host_rooms.sh HOST_DIR ARCHITECTURE_MD
set -euo pipefail
host=$1
page=$2

mapfile -t rooms < <(awk '/^```rooms$/ { inside = 1; next }
                          inside && /^```$/ { exit }
                          inside && NF { print $1 }' "$page")
if [ "${#rooms[@]}" -eq 0 ]; then
  echo "$page: no \`\`\`rooms list" >&2
  exit 1
fi
declare -A depth
for i in "${!rooms[@]}"; do depth[${rooms[$i]}]=$i; done

room_of() {
  case $1 in
    */*) echo "${1%%/*}/" ;;
    *) echo "$1" ;;
  esac
}

# LINE:PATH for each host include of a file, PATH below the host folder. A
# relative include is listed too, as a path no room holds.
includes_of() {
  awk '/^[ \t]*#[ \t]*include[ \t]*"/ {
         split($0, part, "\"")
         if (part[2] ~ /^platform\/host\//) print FNR ":" substr(part[2], 15)
         else if (part[2] ~ /\.\./) print FNR ":(relative) " part[2]
       }' "$1"
}

cd "$host"
failures=0
while IFS= read -r file; do
  file=${file#./}
  from=$(room_of "$file")
  if [ -z "${depth[$from]+set}" ]; then
    echo "$file: its room $from is not in the rooms list of $page" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r line target; do
    to=$(room_of "$target")
    if [ -z "${depth[$to]+set}" ]; then
      echo "$file:$line: includes $target, whose room $to is not in the rooms list" >&2
      failures=$((failures + 1))
    elif [ "$to" != "$from" ] && [ "${depth[$to]}" -lt "${depth[$from]}" ]; then
      echo "$file:$line: includes $target: room $to is not below room $from" >&2
      failures=$((failures + 1))
    fi
  done < <(includes_of "$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) against the room order" >&2
  exit 1
fi
