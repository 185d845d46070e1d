// The procedure table: for each procedure number 1 to 38 the argument codec,
// the reply codec and the entry, fixed at build time.
#ifndef KESTRUNE_SERVER_PROCEDURE_TABLE_H
#define KESTRUNE_SERVER_PROCEDURE_TABLE_H

#include <rpc/rpc.h>

#include "rpc_records.h"

namespace kestrune {

// Calls an entry with the decoded argument area; answers its reply record.
using EntryCall = void* (*)(void* args);

struct ProcedureRow {
  xdrproc_t args_codec;
  xdrproc_t reply_codec;
  EntryCall call;
  const char* name;  // "env_cachesize", ...: the entry's name without __db_ and _1
};

// Room for any one decoded argument record.
union ArgumentArea {
  __env_cachesize_msg env_cachesize;
  __env_close_msg env_close;
  __env_create_msg env_create;
  __env_open_msg env_open;
  __env_remove_msg env_remove;
  __txn_abort_msg txn_abort;
  __txn_begin_msg txn_begin;
  __txn_commit_msg txn_commit;
  __db_bt_maxkey_msg db_bt_maxkey;
  __db_bt_minkey_msg db_bt_minkey;
  __db_close_msg db_close;
  __db_create_msg db_create;
  __db_del_msg db_del;
  __db_flags_msg db_flags;
  __db_get_msg db_get;
  __db_h_ffactor_msg db_h_ffactor;
  __db_h_nelem_msg db_h_nelem;
  __db_key_range_msg db_key_range;
  __db_lorder_msg db_lorder;
  __db_open_msg db_open;
  __db_pagesize_msg db_pagesize;
  __db_put_msg db_put;
  __db_re_delim_msg db_re_delim;
  __db_re_len_msg db_re_len;
  __db_re_pad_msg db_re_pad;
  __db_remove_msg db_remove;
  __db_rename_msg db_rename;
  __db_stat_msg db_stat;
  __db_swapped_msg db_swapped;
  __db_sync_msg db_sync;
  __db_cursor_msg db_cursor;
  __db_join_msg db_join;
  __dbc_close_msg dbc_close;
  __dbc_count_msg dbc_count;
  __dbc_del_msg dbc_del;
  __dbc_dup_msg dbc_dup;
  __dbc_get_msg dbc_get;
  __dbc_put_msg dbc_put;
};

// The row of procedure `number` (1 to DB_PROC_LAST); null for any other.
const ProcedureRow* procedure_row(u_long number);

// Whether the decoded arguments of procedure `number` name no transaction
// where the procedure takes one (db_put, db_del): such a call is a
// transaction of its own. False for every other procedure.
bool outside_transaction(u_long number, const ArgumentArea& area);

// The name of procedure `number`: "null" for 0, the row's name for 1 to
// DB_PROC_LAST, null for any other. A static string.
const char* procedure_name(u_long number);

}  // namespace kestrune

#endif
