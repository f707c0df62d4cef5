# Sourced by the shell tests that install or package from the build folder:
# cmake --install and cpack leave an install manifest there that names where
# they put things, and the one there before (a user's own install) must come
# back when the test ends.
#   keep_manifest BUILD_FOLDER SCRATCH_FOLDER    at the start
#   restore_manifest                             in the test's EXIT trap
keep_manifest() {
  kept_manifest_path=$1/install_manifest.txt
  kept_manifest_copy=$2/manifest.kept
  kept_manifest_had=no
  if [ -f "$kept_manifest_path" ]; then
    cp -p "$kept_manifest_path" "$kept_manifest_copy"
    kept_manifest_had=yes
  fi
}
restore_manifest() {
  if [ "$kept_manifest_had" = yes ]; then cp -p "$kept_manifest_copy" "$kept_manifest_path"; else rm -f "$kept_manifest_path"; fi
}
