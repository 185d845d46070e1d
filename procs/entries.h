// The 38 procedure entries of program DB_SERVERPROG version DB_SERVERVERS.
// Each takes the decoded argument record and answers the address of the
// procedure's static reply record, never null. They are exported under
// these names by the server executable.
#ifndef KESTRUNE_PROCS_ENTRIES_H
#define KESTRUNE_PROCS_ENTRIES_H

#include "rpc_records.h"

#define KESTRUNE_ENTRY(name) \
  __attribute__((visibility("default"))) __##name##_reply* __db_##name##_1(__##name##_msg* msg)

extern "C" {
KESTRUNE_ENTRY(env_cachesize);
KESTRUNE_ENTRY(env_close);
KESTRUNE_ENTRY(env_create);
KESTRUNE_ENTRY(env_open);
KESTRUNE_ENTRY(env_remove);
KESTRUNE_ENTRY(txn_abort);
KESTRUNE_ENTRY(txn_begin);
KESTRUNE_ENTRY(txn_commit);
KESTRUNE_ENTRY(db_bt_maxkey);
KESTRUNE_ENTRY(db_bt_minkey);
KESTRUNE_ENTRY(db_close);
KESTRUNE_ENTRY(db_create);
KESTRUNE_ENTRY(db_del);
KESTRUNE_ENTRY(db_flags);
KESTRUNE_ENTRY(db_get);
KESTRUNE_ENTRY(db_h_ffactor);
KESTRUNE_ENTRY(db_h_nelem);
KESTRUNE_ENTRY(db_key_range);
KESTRUNE_ENTRY(db_lorder);
KESTRUNE_ENTRY(db_open);
KESTRUNE_ENTRY(db_pagesize);
KESTRUNE_ENTRY(db_put);
KESTRUNE_ENTRY(db_re_delim);
KESTRUNE_ENTRY(db_re_len);
KESTRUNE_ENTRY(db_re_pad);
KESTRUNE_ENTRY(db_remove);
KESTRUNE_ENTRY(db_rename);
KESTRUNE_ENTRY(db_stat);
KESTRUNE_ENTRY(db_swapped);
KESTRUNE_ENTRY(db_sync);
KESTRUNE_ENTRY(db_cursor);
KESTRUNE_ENTRY(db_join);
KESTRUNE_ENTRY(dbc_close);
KESTRUNE_ENTRY(dbc_count);
KESTRUNE_ENTRY(dbc_del);
KESTRUNE_ENTRY(dbc_dup);
KESTRUNE_ENTRY(dbc_get);
KESTRUNE_ENTRY(dbc_put);
}

#endif
