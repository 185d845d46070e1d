#include "server/procedure_table.h"

#include "procs/entries.h"

namespace kestrune {
namespace {

template <typename Msg, typename Reply, Reply* (*Entry)(Msg*)>
void* call_entry(void* args) {
  return Entry(static_cast<Msg*>(args));
}

#define ROW(name)                                                                                         \
  ProcedureRow {                                                                                          \
    reinterpret_cast<xdrproc_t>(xdr___##name##_msg), reinterpret_cast<xdrproc_t>(xdr___##name##_reply), \
        &call_entry<__##name##_msg, __##name##_reply, __db_##name##_1>, #name                             \
  }

// Indexed by procedure number; row 0 is the null procedure, which the
// dispatcher answers itself.
const ProcedureRow kTable[DB_PROC_LAST + 1] = {
    ProcedureRow{nullptr, nullptr, nullptr, "null"},
    ROW(env_cachesize), ROW(env_close),  ROW(env_create),  ROW(env_open),     ROW(env_remove),
    ROW(txn_abort),     ROW(txn_begin),  ROW(txn_commit),  ROW(db_bt_maxkey), ROW(db_bt_minkey),
    ROW(db_close),      ROW(db_create),  ROW(db_del),      ROW(db_flags),     ROW(db_get),
    ROW(db_h_ffactor),  ROW(db_h_nelem), ROW(db_key_range), ROW(db_lorder),   ROW(db_open),
    ROW(db_pagesize),   ROW(db_put),     ROW(db_re_delim), ROW(db_re_len),    ROW(db_re_pad),
    ROW(db_remove),     ROW(db_rename),  ROW(db_stat),     ROW(db_swapped),   ROW(db_sync),
    ROW(db_cursor),     ROW(db_join),    ROW(dbc_close),   ROW(dbc_count),    ROW(dbc_del),
    ROW(dbc_dup),       ROW(dbc_get),    ROW(dbc_put),
};

}  // namespace

const ProcedureRow* procedure_row(u_long number) {
  if (number < 1 || number > DB_PROC_LAST) return nullptr;
  return &kTable[number];
}

const char* procedure_name(u_long number) {
  return number <= DB_PROC_LAST ? kTable[number].name : nullptr;
}

bool outside_transaction(u_long number, const ArgumentArea& area) {
  if (number == DB_PROC_DB_PUT) return area.db_put.txn_id == 0;
  if (number == DB_PROC_DB_DEL) return area.db_del.txn_id == 0;
  return false;
}

}  // namespace kestrune
