#!/usr/bin/env bash
# Configures and builds every folder on its own with the folders it requires (the smallest QUOR_FOLDERS
# subset for it, from cmake/QuorFolders.cmake), each in a build directory of its own under build/subsets,
# with the release preset's warnings as errors. Shows that no folder relies on one it does not declare.
# Prints one line a folder and exits non-zero when any subset fails; the logs stay in build/subsets/.
#   scripts/folder-subsets.sh [-j N] [folder...]
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
if [ "${1:-}" = "-j" ]; then JOBS=$2; shift 2; fi
root=$PWD
out=build/subsets
mkdir -p "$out"
# The subsets compile the same sources in directories of the same depth: with paths taken relative to
# the tree, ccache serves them from one another.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
failed=0
while read -r folder deps; do
  if [ $# -gt 0 ] && [[ " $* " != *" $folder "* ]]; then continue; fi
  subset=$(echo "$folder $deps" | tr ' ' ';' | sed 's/;$//')
  dir=$out/${folder//\//-}
  start=$(date +%s)
  if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON \
       -DQUOR_FOLDERS="$subset" >"$dir.log" 2>&1 &&
     cmake --build "$dir" -j "$JOBS" >>"$dir.log" 2>&1; then
    result=ok
  else
    result=FAILED; failed=1
  fi
  printf '%-22s %-6s %4d s  QUOR_FOLDERS="%s"\n' "$folder" "$result" $(( $(date +%s) - start )) "$subset"
done < <(cmake -P cmake/QuorFolders.cmake)
exit $failed
