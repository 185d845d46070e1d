#!/usr/bin/env bash
# Runs clang-tidy, with the checks of the tree's .clang-tidy, over the
# product's own sources as the build at BUILD_DIR compiles them (its
# compile_commands.json): not the generated record codecs, the tests or the
# benchmarks. Any warning fails; the findings are printed.
# Usage: check_clang_tidy.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2

runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14) ||
  { echo "run-clang-tidy is not installed (scripts/install-deps installs clang-tidy)"; exit 1; }
[[ -f $build_dir/compile_commands.json ]] || { echo "$build_dir has no compile_commands.json"; exit 1; }

folders='server|transport|handles|procs|platform|store|client|tools|admin|replication|python/src'
escaped_source=$(printf '%s' "$source_dir" | sed 's/[][\.*^$+?(){}|/]/\\&/g')
files="^$escaped_source/($folders)/"
if ! grep -Eq "\"file\": \"$escaped_source/($folders)/" "$build_dir/compile_commands.json"; then
  echo "no source of $folders in $build_dir/compile_commands.json"; exit 1
fi

# GCC's flags in the database: clang does not know every warning GCC does.
output=$("$runner" -quiet -j "$(nproc)" -p "$build_dir" -extra-arg=-Wno-unknown-warning-option "$files" 2>&1 |
         sed 's/\x1b\[[0-9;]*m//g')
status=$?  # pipefail: the runner's status unless sed failed
# clang-tidy counts the warnings it filtered out (system headers, checks
# that are off); those lines say nothing about our code.
findings=$(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Enabled checks:|^$' <<<"$output" |
           grep -Ev '^(clang-tidy|/usr/bin/clang-tidy)' )
if (( status != 0 )) || grep -Eq ': (warning|error):' <<<"$findings"; then
  echo "$findings"
  exit 1
fi
exit 0
