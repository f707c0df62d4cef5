#!/usr/bin/env bash
# Makes quarndel_VERSION_ARCH.deb with cpack from the build folder, lists it,
# and checks what it must hold, its dependencies and lintian's verdict.
# Usage: package_test.sh BUILD_FOLDER      (exit 77: skipped)
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: the Debian package is not made"; exit 77; }
done
scratch=$(mktemp -d)
# shellcheck source=../support/kept_manifest.sh
source "$(dirname "$0")/../support/kept_manifest.sh"
keep_manifest "$build" "$scratch"
restore() {
  restore_manifest
  rm -rf "$scratch"
}
trap restore EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch/out"/quarndel_*_*.deb)
echo "made $(basename "$deb")"
[[ $(basename "$deb") =~ ^quarndel_[0-9]+\.[0-9]+\.[0-9]+_[a-z0-9]+\.deb$ ]] || { echo "not Debian's file name"; exit 1; }
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$scratch/contents"
cat "$scratch/contents"

failures=0
for wanted in usr/bin/quarndel usr/bin/zavimg usr/bin/zavmachine usr/bin/zavdemo usr/share/quarndel/ZAVLDR \
  usr/share/man/man1/quarndel.1.gz usr/share/man/man1/zavimg.1.gz usr/share/man/man1/zavmachine.1.gz \
  usr/share/man/man1/zavdemo.1.gz usr/share/man/man5/zav-machine.5.gz \
  usr/share/doc/quarndel/README.md usr/share/doc/quarndel/host.md usr/share/doc/quarndel/booting.md \
  usr/share/doc/quarndel/demo.md usr/share/doc/quarndel/copyright usr/share/doc/quarndel/changelog.gz \
  usr/share/bash-completion/completions/quarndel usr/share/bash-completion/completions/zavimg \
  usr/share/bash-completion/completions/zavmachine usr/share/bash-completion/completions/zavdemo; do
  grep -qx "$wanted" "$scratch/contents" || { echo "missing from the package: $wanted"; failures=$((failures + 1)); }
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libc6* ]] || { echo "the dynamically linked tools' dependencies are not declared"; failures=$((failures + 1)); }
[ -n "$(dpkg-deb -f "$deb" Description | sed -n '2p')" ] || { echo "no extended description"; failures=$((failures + 1)); }

# The installed docs' links point at installed files.
dpkg-deb -x "$deb" "$scratch/root"
docs=$scratch/root/usr/share/doc/quarndel
for doc in "$docs"/*.md; do
  while IFS= read -r target; do
    target=${target%%#*}
    case $target in http*|'') continue ;; esac
    [ -e "$docs/$target" ] || { echo "$(basename "$doc") links $target, which is not installed"; failures=$((failures + 1)); }
  done < <(grep -o '](\([^)]*\))' "$doc" | sed 's/^](//; s/)$//')
done
# Stripped, as the package's tools should be.
if command -v file >/dev/null; then
  file "$scratch/root/usr/bin/"* | grep -q 'not stripped' && { echo "unstripped binaries"; failures=$((failures + 1)); }
fi

if command -v lintian >/dev/null; then
  verdict=0
  said=$(lintian --fail-on error,warning "$deb" 2>&1) || verdict=$?
  # Root is warned about, not refused.
  grep -v 'running with root privileges' <<<"$said" || true
  [ "$verdict" -eq 0 ] || { echo "lintian finds errors or warnings"; failures=$((failures + 1)); }
else
  echo "lintian is not installed: the package is not judged by it"
fi
[ "$failures" -eq 0 ] || { echo "$failures faults in the package"; exit 1; }
echo "the package holds everything"
