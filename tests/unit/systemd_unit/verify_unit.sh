#!/usr/bin/env bash
# verify_unit.sh UNIT SERVER MANPAGE
# Runs `systemd-analyze verify` on the unit with its ExecStart pointed at
# SERVER (verify wants the program to exist) and its Documentation page
# findable; any complaint fails. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
unit=$1 server=$2 manpage=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/usr/sbin/kestrune_db_svc ' "$unit" || { echo "$unit: no ExecStart of /usr/sbin/kestrune_db_svc"; exit 1; }
sed "s#/usr/sbin/kestrune_db_svc#${server}#g" "$unit" > "$work/$(basename "$unit")"
mkdir -p "$work/man/man8"
cp "$manpage" "$work/man/man8/"
man_option=()
command -v man >/dev/null || man_option=(--man=no)

if ! output=$(MANPATH="$work/man" systemd-analyze verify "${man_option[@]}" "$work/$(basename "$unit")" 2>&1); then
  echo "systemd-analyze verify failed:"; echo "$output"; exit 1
fi
if [[ -n "$output" ]]; then
  echo "systemd-analyze verify complained:"; echo "$output"; exit 1
fi
for setting in 'KillSignal=SIGTERM' 'Restart=on-failure' 'StateDirectory=kestrune/default' 'Requires=rpcbind.socket' \
               'Type=notify' 'ExecStart=/usr/sbin/kestrune_db_svc -c /etc/kestrune/kestrune_db_svc.conf'; do
  grep -q "^${setting}\$" "$unit" || { echo "$unit: no $setting"; exit 1; }
done
echo "systemd accepts $(basename "$unit")"
