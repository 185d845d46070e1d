#!/usr/bin/env bash
# The server executable exports its 38 procedure entries (defined, in the
# text section) and __dbsrv_verbose (defined data) to the dynamic linker.
#   check_exports.sh SERVER_EXECUTABLE
set -euo pipefail
server=$1
symbols=$(nm -D --defined-only "$server")
status=0
for name in env_cachesize env_close env_create env_open env_remove txn_abort txn_begin txn_commit \
  db_bt_maxkey db_bt_minkey db_close db_create db_del db_flags db_get db_h_ffactor db_h_nelem \
  db_key_range db_lorder db_open db_pagesize db_put db_re_delim db_re_len db_re_pad db_remove \
  db_rename db_stat db_swapped db_sync db_cursor db_join dbc_close dbc_count dbc_del dbc_dup \
  dbc_get dbc_put; do
  if ! grep -Eq "^[0-9a-f]+ T __db_${name}_1$" <<<"$symbols"; then
    echo "not exported as a defined function: __db_${name}_1" >&2
    status=1
  fi
done
if ! grep -Eq "^[0-9a-f]+ [BD] __dbsrv_verbose$" <<<"$symbols"; then
  echo "not exported as defined data: __dbsrv_verbose" >&2
  status=1
fi
exit $status
