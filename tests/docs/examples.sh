#!/usr/bin/env bash
# Runs every shell example of the README, docs/*.md, demo/README.md and the
# manual pages' EXAMPLES as a reader pastes it: each block in a home of its
# own, from a copy of the repository's top, with this build installed on
# PATH, and what the docs say is there beforehand (the demo machine that
# bash demo/run leaves, a system tree of your own in ~/zav). Each command
# must end as the docs say (0, or QEMU's 33). The few that build the
# project, install system-wide or open a window are listed below with why
# they are not run; a listed command the docs no longer hold fails the test.
# Usage: examples.sh SOURCE_FOLDER BUILD_FOLDER
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
# shellcheck source=../support/kept_manifest.sh
source "$(dirname "$0")/../support/kept_manifest.sh"
keep_manifest "$build_dir" "$scratch"
finish() {
  restore_manifest
  [ -n "${QUARNDEL_KEEP_EXAMPLES:-}" ] || rm -rf "$scratch"
}
trap finish EXIT

# Not run, each with its reason: a regular expression for the command.
not_run=(
  '^bash demo/run|builds the project: this test runs inside that build (CI builds it as tests/run does)'
  '^bash tests/run|the test suite itself'
  '^bash \.ci/run|the whole CI, the test suite among it'
  '^cmake -S \. -B build|configures and builds the project: this test runs inside that build'
  '^CXX=clang\+\+ cmake|configures another build of the project'
  '^\(cd build && cpack -G DEB\)|makes the package in the build folder; tests/package makes it the same way'
  '^sudo |installs for the whole system'
  '^qemu-system-i386 -drive file=build/demo-machine/target.img,if=floppy,format=raw -boot a$|opens a window and runs until it is closed'
  '^bochs -q -f bochsrc.txt$|opens a window (display_library: sdl2) and runs until it is closed; tests/boot runs Bochs headless'
  '^nc -l 127\.0\.0\.1 5000|listens for the DOSBox of the next line, which is not run'
  '^dosbox -conf com1.conf|opens a window and runs until it is closed; tests/boot runs DOSBox headless'
)
# Commands that end with another status than 0, as the docs say.
statuses=(
  '^qemu-system-i386 .*-display none|33'
)

# ---- the blocks ---------------------------------------------------------------
blocks=$scratch/blocks
mkdir -p "$blocks"
count=0
for path in "$source_dir"/README.md "$source_dir"/docs/*.md "$source_dir"/demo/README.md; do
  [ -f "$path" ] || continue
  doc=${path#"$source_dir"/}
  # ```sh blocks; each written to a file of its own with its place.
  awk -v out="$blocks" -v doc="$doc" -v start="$count" '
    /^```sh[[:space:]]*$/ { n++; file = sprintf("%s/%03d", out, start + n); print doc ":" NR + 1 > (file ".where"); inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
    END { print start + n > (out "/count") }' "$source_dir/$doc"
  count=$(cat "$blocks/count")
done
for page in "$source_dir"/docs/man/*.[0-9]; do
  # The .nf/.fi lines of the EXAMPLES section, roff's escapes undone.
  awk -v out="$blocks" -v doc="docs/man/$(basename "$page")" -v start="$count" '
    /^\.SH / { examples = ($0 ~ /^\.SH EXAMPLES/); next }
    examples && /^\.nf/ { n++; file = sprintf("%s/%03d", out, start + n); print doc ":" NR + 1 > (file ".where"); inside = 1; next }
    examples && /^\.fi/ { inside = 0; close(file); next }
    inside && /^\./ { next }
    inside { gsub(/\\\(aq/, "\047"); gsub(/\\-/, "-"); gsub(/\\e/, "\\"); print > file }
    END { print start + n > (out "/count") }' "$page"
  count=$(cat "$blocks/count")
done
echo "examples: $count blocks"

# ---- what the docs take to be there --------------------------------------------
prefix=$scratch/prefix
if ! cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "examples: the build could not be installed"
  exit 1
fi
export PATH=$prefix/bin:$PATH
# The repository's top as a reader has it after building: the source's
# entries, and build/ with this build's folders and a demo machine made as
# bash demo/run makes it (plus a TARGET=E run, which booting.md boots).
repo=$scratch/repo
mkdir -p "$repo/build"
for entry in "$source_dir"/* "$source_dir"/.ci; do
  [ "$(basename "$entry")" = build ] || ln -s "$entry" "$repo/$(basename "$entry")"
done
for entry in "$build_dir"/*; do
  case $(basename "$entry") in demo-machine|install_manifest.txt) ;; *) ln -s "$entry" "$repo/build/$(basename "$entry")" ;; esac
done
machine=$repo/build/demo-machine
zavdemo "$machine" >/dev/null || { echo "examples: zavdemo failed"; exit 1; }
printf 'key enter\n' >"$scratch/a.keys"
printf 'key f\n' >"$scratch/e.keys"
(cd "$machine" && ZAV_MACHINE=machine.ini ZAV_SCRIPT="$scratch/a.keys" quarndel TYPE=VTS 'SOURCE=D:\INSTALL' >/dev/null) ||
  { echo "examples: the demo run failed"; exit 1; }
(cd "$machine" && ZAV_MACHINE=machine.ini ZAV_SCRIPT="$scratch/e.keys" quarndel TYPE=VTS 'SOURCE=D:\INSTALL' TARGET=E \
  >/dev/null) || { echo "examples: the demo run onto E: failed"; exit 1; }
# A system of your own: a tree with the program at its root, and an
# installation tree with DISK_0 and DISK_1.
own=$scratch/own
zavdemo "$own/demo" >/dev/null || exit 1
mkdir -p "$own/zav"
cp -r "$own/demo/system" "$own/zav/system"
mv "$own/zav/system/TOOLS/"* "$own/zav/system/"
rmdir "$own/zav/system/TOOLS"
cp -r "$own/demo/install/INSTALL" "$own/zav/install"

# zavimg(1)'s pc.img: a disk image with an MBR partition table and FAT
# volumes in its two partitions (sectors 2048 and 34816, 16 MiB each).
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)); }
partition_entry() {  # START SECTORS: not active, CHS past reach, type 0x06
  printf '\\x00\\xfe\\xff\\xff\\x06\\xfe\\xff\\xff%s%s' "$(le32 "$1")" "$(le32 "$2")"
}
zavimg create "$scratch/p1.img" 16M ONE >/dev/null && zavimg create "$scratch/p2.img" 16M TWO >/dev/null ||
  { echo "examples: zavimg could not make the partitions' volumes"; exit 1; }
{ head -c $((2048 * 512)) /dev/zero; cat "$scratch/p1.img" "$scratch/p2.img"; } >"$repo/pc.img"
printf "$(partition_entry 2048 32768)$(partition_entry 34816 32768)" |
  dd of="$repo/pc.img" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$repo/pc.img" bs=1 seek=510 conv=notrunc status=none

# ---- running them ----------------------------------------------------------------
matching() {  # TABLE_NAME LINE -> the entry's second field, or nothing
  local -n table=$1
  local entry
  for entry in "${table[@]}"; do
    if [[ $2 =~ ${entry%%|*} ]]; then printf '%s' "${entry#*|}"; return 0; fi
  done
  return 1
}
used=$scratch/used
: >"$used"
failures=0
ran=0
for block in "$blocks"/[0-9][0-9][0-9]; do
  where=$(cat "$block.where")
  script=$block.run
  {
    echo 'failed=0'
    echo 'check() { if [ "$2" != "$3" ]; then echo "EXAMPLE FAILED: $1: ended with $2, the docs say $3"; failed=1; fi; }'
    echo "cd $(printf '%q' "$repo")"
  } >"$script"
  # A line that ends in a backslash goes on in the next: the script keeps
  # both, the tables match the command joined into one line.
  line=""
  command=""
  while IFS= read -r text || [ -n "$text" ]; do
    line+=$text
    if [[ $text == *\\ ]]; then
      command+="${text%\\} "
      line+=$'\n'
      continue
    fi
    command+=$text
    command=${command#"${command%%[![:space:]]*}"}
    command=$(tr -s ' ' <<<"$command")
    if [ -z "$command" ] || [[ $command == \#* ]]; then line=""; command=""; continue; fi
    if reason=$(matching not_run "$command"); then
      echo "not run: $where: $command ($reason)"
      echo "$command" >>"$used"
      line=""
      command=""
      continue
    fi
    wanted=$(matching statuses "$command") || wanted=0
    {
      printf '%s\n' "$line"
      printf 'status=$?; check %q "$status" %s; (exit "$status")\n' "$command" "$wanted"
    } >>"$script"
    ran=$((ran + 1))
    line=""
    command=""
  done <"$block"
  echo 'exit $failed' >>"$script"
  home=$scratch/home-$(basename "$block")
  mkdir -p "$home"
  cp -r "$own/zav" "$home/zav"
  # A reader's keys: one at the target diskette's prompt (and spares).
  printf '\r\r\r\r\r\r\r\r' >"$scratch/keys"
  if ! HOME=$home timeout 120 bash "$script" <"$scratch/keys" >"$block.log" 2>&1; then
    echo "== $where: the example does not run as pasted:"
    cat "$block"
    echo "-- its output:"
    tail -n 40 "$block.log"
    failures=$((failures + 1))
  else
    echo "ran: $where"
  fi
done

# Every reason to pass a command over must still name a command of the docs.
for entry in "${not_run[@]}"; do
  pattern=${entry%%|*}
  found=no
  while IFS= read -r command; do [[ $command =~ $pattern ]] && found=yes; done <"$used"
  [ "$found" = yes ] || { echo "examples: no command of the docs matches the exclusion '$pattern'"; failures=$((failures + 1)); }
done
echo "examples: $ran commands run, $(wc -l <"$used") not run"
[ "$failures" -eq 0 ] || { echo "examples: $failures blocks failed"; exit 1; }
echo "examples: every example runs as pasted"
