/*
 * The procedures of program DB_SERVERPROG version DB_SERVERVERS, one row
 * each, in procedure-number order: the only list of them. The server's
 * dispatch table, its argument area, the exported entries and their bodies,
 * and the client's typed calls are all expanded from it.
 *
 *   KESTRUNE_PROCEDURES(X) calls X(number, name, constant, msg, reply)
 *   KESTRUNE_PROCEDURES_WITH_FLAGS(X) calls
 *     X(number, name, constant, msg, reply, flags)
 *
 * for every procedure: its number on the wire, its name (the entry is
 * __db_<name>_1, the body <name>_body), the name of its number constant,
 * its argument and reply records (whose codecs are xdr_<msg> and
 * xdr_<reply>), and what it does (KPROC_* below), which every policy that
 * depends on the procedure reads instead of naming procedures. Number 0
 * is the null procedure, answered by the dispatcher itself and not listed.
 *
 * Plain C, so that the generated record header can carry the constants.
 */
#ifndef KESTRUNE_PLATFORM_PROCEDURE_LIST_H
#define KESTRUNE_PLATFORM_PROCEDURE_LIST_H

/* What a procedure does, for the policies that depend on it (counting,
 * commits, access rights). 0: none of these (it sets or reports a
 * handle's settings, makes or closes a handle). */
#define KPROC_READS 0x01u   /* reads records or a database's state */
#define KPROC_WRITES 0x02u  /* writes records */
#define KPROC_COMMITS 0x04u /* commits a transaction it names */
#define KPROC_ABORTS 0x08u  /* aborts a transaction it names */
/* Takes an optional transaction (the txn_id of its arguments); without one
 * it is a transaction of its own, committed when it answers 0. */
#define KPROC_OWN_TXN 0x10u
#define KPROC_ADMIN 0x20u /* removes or renames a home or a database; the administration program */

/* clang-format off */
#define KESTRUNE_PROCEDURE_ROWS(X, ROW)                                                                                         \
  ROW(X, 1,  env_cachesize, DB_PROC_ENV_CACHESIZE, __env_cachesize_msg,  __env_cachesize_reply,  0)                             \
  ROW(X, 2,  env_close,     DB_PROC_ENV_CLOSE,     __env_close_msg,      __env_close_reply,      0)                             \
  ROW(X, 3,  env_create,    DB_PROC_ENV_CREATE,    __env_create_msg,     __env_create_reply,     0)                             \
  ROW(X, 4,  env_open,      DB_PROC_ENV_OPEN,      __env_open_msg,       __env_open_reply,       KPROC_READS)                   \
  ROW(X, 5,  env_remove,    DB_PROC_ENV_REMOVE,    __env_remove_msg,     __env_remove_reply,     KPROC_ADMIN)                   \
  ROW(X, 6,  txn_abort,     DB_PROC_TXN_ABORT,     __txn_abort_msg,      __txn_abort_reply,      KPROC_ABORTS)                  \
  ROW(X, 7,  txn_begin,     DB_PROC_TXN_BEGIN,     __txn_begin_msg,      __txn_begin_reply,      KPROC_READS)                   \
  ROW(X, 8,  txn_commit,    DB_PROC_TXN_COMMIT,    __txn_commit_msg,     __txn_commit_reply,     KPROC_COMMITS)                 \
  ROW(X, 9,  db_bt_maxkey,  DB_PROC_DB_BT_MAXKEY,  __db_bt_maxkey_msg,   __db_bt_maxkey_reply,   0)                             \
  ROW(X, 10, db_bt_minkey,  DB_PROC_DB_BT_MINKEY,  __db_bt_minkey_msg,   __db_bt_minkey_reply,   0)                             \
  ROW(X, 11, db_close,      DB_PROC_DB_CLOSE,      __db_close_msg,       __db_close_reply,       0)                             \
  ROW(X, 12, db_create,     DB_PROC_DB_CREATE,     __db_create_msg,      __db_create_reply,      0)                             \
  ROW(X, 13, db_del,        DB_PROC_DB_DEL,        __db_del_msg,         __db_del_reply,         KPROC_WRITES | KPROC_OWN_TXN)  \
  ROW(X, 14, db_flags,      DB_PROC_DB_FLAGS,      __db_flags_msg,       __db_flags_reply,       0)                             \
  ROW(X, 15, db_get,        DB_PROC_DB_GET,        __db_get_msg,         __db_get_reply,         KPROC_READS)                   \
  ROW(X, 16, db_h_ffactor,  DB_PROC_DB_H_FFACTOR,  __db_h_ffactor_msg,   __db_h_ffactor_reply,   0)                             \
  ROW(X, 17, db_h_nelem,    DB_PROC_DB_H_NELEM,    __db_h_nelem_msg,     __db_h_nelem_reply,     0)                             \
  ROW(X, 18, db_key_range,  DB_PROC_DB_KEY_RANGE,  __db_key_range_msg,   __db_key_range_reply,   KPROC_READS)                   \
  ROW(X, 19, db_lorder,     DB_PROC_DB_LORDER,     __db_lorder_msg,      __db_lorder_reply,      0)                             \
  ROW(X, 20, db_open,       DB_PROC_DB_OPEN,       __db_open_msg,        __db_open_reply,        KPROC_READS)                   \
  ROW(X, 21, db_pagesize,   DB_PROC_DB_PAGESIZE,   __db_pagesize_msg,    __db_pagesize_reply,    0)                             \
  ROW(X, 22, db_put,        DB_PROC_DB_PUT,        __db_put_msg,         __db_put_reply,         KPROC_WRITES | KPROC_OWN_TXN)  \
  ROW(X, 23, db_re_delim,   DB_PROC_DB_RE_DELIM,   __db_re_delim_msg,    __db_re_delim_reply,    0)                             \
  ROW(X, 24, db_re_len,     DB_PROC_DB_RE_LEN,     __db_re_len_msg,      __db_re_len_reply,      0)                             \
  ROW(X, 25, db_re_pad,     DB_PROC_DB_RE_PAD,     __db_re_pad_msg,      __db_re_pad_reply,      0)                             \
  ROW(X, 26, db_remove,     DB_PROC_DB_REMOVE,     __db_remove_msg,      __db_remove_reply,      KPROC_ADMIN)                   \
  ROW(X, 27, db_rename,     DB_PROC_DB_RENAME,     __db_rename_msg,      __db_rename_reply,      KPROC_ADMIN)                   \
  ROW(X, 28, db_stat,       DB_PROC_DB_STAT,       __db_stat_msg,        __db_stat_reply,        KPROC_READS)                   \
  ROW(X, 29, db_swapped,    DB_PROC_DB_SWAPPED,    __db_swapped_msg,     __db_swapped_reply,     0)                             \
  ROW(X, 30, db_sync,       DB_PROC_DB_SYNC,       __db_sync_msg,        __db_sync_reply,        0)                             \
  ROW(X, 31, db_cursor,     DB_PROC_DB_CURSOR,     __db_cursor_msg,      __db_cursor_reply,      KPROC_READS)                   \
  ROW(X, 32, db_join,       DB_PROC_DB_JOIN,       __db_join_msg,        __db_join_reply,        KPROC_READS)                   \
  ROW(X, 33, dbc_close,     DB_PROC_DBC_CLOSE,     __dbc_close_msg,      __dbc_close_reply,      0)                             \
  ROW(X, 34, dbc_count,     DB_PROC_DBC_COUNT,     __dbc_count_msg,      __dbc_count_reply,      KPROC_READS)                   \
  ROW(X, 35, dbc_del,       DB_PROC_DBC_DEL,       __dbc_del_msg,        __dbc_del_reply,        KPROC_WRITES)                  \
  ROW(X, 36, dbc_dup,       DB_PROC_DBC_DUP,       __dbc_dup_msg,        __dbc_dup_reply,        KPROC_READS)                   \
  ROW(X, 37, dbc_get,       DB_PROC_DBC_GET,       __dbc_get_msg,        __dbc_get_reply,        KPROC_READS)                   \
  ROW(X, 38, dbc_put,       DB_PROC_DBC_PUT,       __dbc_put_msg,        __dbc_put_reply,        KPROC_WRITES)
/* clang-format on */

/* Each row for X, with or without its flags. */
#define KESTRUNE_PROCEDURE_WITHOUT_FLAGS(X, number, name, constant, msg, reply, flags) \
  X(number, name, constant, msg, reply)
#define KESTRUNE_PROCEDURE_WITH_FLAGS(X, number, name, constant, msg, reply, flags) \
  X(number, name, constant, msg, reply, flags)
#define KESTRUNE_PROCEDURES(X) KESTRUNE_PROCEDURE_ROWS(X, KESTRUNE_PROCEDURE_WITHOUT_FLAGS)
#define KESTRUNE_PROCEDURES_WITH_FLAGS(X) KESTRUNE_PROCEDURE_ROWS(X, KESTRUNE_PROCEDURE_WITH_FLAGS)

/* The number constants, DB_PROC_ENV_CACHESIZE = 1 ... DB_PROC_DBC_PUT = 38,
 * and DB_PROC_LAST, the highest number (the rows count from 1 without a
 * gap; the server's table checks that at build time). */
#define KESTRUNE_PROCEDURE_CONSTANT(number, name, constant, msg, reply) constant = (number),
/* NOLINTNEXTLINE(bugprone-macro-parentheses): each row adds a term to the sum */
#define KESTRUNE_PROCEDURE_ONE(number, name, constant, msg, reply) +1
enum { KESTRUNE_PROCEDURES(KESTRUNE_PROCEDURE_CONSTANT) DB_PROC_LAST = 0 KESTRUNE_PROCEDURES(KESTRUNE_PROCEDURE_ONE) };
#undef KESTRUNE_PROCEDURE_CONSTANT
#undef KESTRUNE_PROCEDURE_ONE

#endif
