#!/usr/bin/env bash
# Renders each manual page with every groff warning on; any diagnostic, a
# page without its NAME and SYNOPSIS sections, or a page whose header does
# not name its own file fails. Exit 77 (skipped) without groff.
set -uo pipefail
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit 77; }

status=0
for page in "$@"; do
  diagnostics=$(LC_ALL=C.UTF-8 groff -ww -man -z -Tutf8 "$page" 2>&1)
  if [[ -n "$diagnostics" ]]; then
    echo "$page: groff says:"; echo "$diagnostics"; status=1
  fi
  file=$(basename "$page")
  name=${file%.*} section=${file##*.}
  if ! grep -Eqi "^\.TH \"?${name}\"? \"?${section}\"? " "$page"; then
    echo "$page: .TH does not name ${name} section ${section}"; status=1
  fi
  for heading in NAME SYNOPSIS DESCRIPTION; do
    grep -q "^\.SH $heading\$" "$page" || { echo "$page: no $heading section"; status=1; }
  done
done
exit $status
