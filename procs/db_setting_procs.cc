// The database setting procedures: each hands one 32-bit value, unchanged,
// to one setter of a database handle. The library alone decides whether
// the value and the moment (before or after open) are acceptable.
#include "procs/entries.h"
#include "procs/record_common.h"
#include "procs/record_limit.h"

// The store bounds fixed-length records by the same figure that bounds a
// call record, so that no setting lets a small put build a larger one.
static_assert(kestrune::KDB_MAX_RE_LEN == kestrune::kMaxRecordBytes);

namespace kestrune {
namespace {

// Finds and touches the database of db_id and calls one setter on it; the
// status is the setter's answer or ERR_UNKNOWN_ID.
template <typename Setter>
int apply_setting(int32_t db_id, Setter setter) {
  int status = 0;
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, &status);
  if (entry == nullptr) return status;
  return setter(db_of(entry));
}

}  // namespace
}  // namespace kestrune

using namespace kestrune;

// One procedure per setter: the static reply, the entry and the call.
#define KESTRUNE_SETTING_PROC(name, field, call)                                     \
  extern "C" __##name##_reply* __db_##name##_1(__##name##_msg* msg) {                \
    static __##name##_reply reply;                                                   \
    auto value = msg->field;                                                         \
    reply.status = apply_setting(msg->db_id, [value](Database* db) { return call; }); \
    return &reply;                                                                   \
  }

KESTRUNE_SETTING_PROC(db_bt_maxkey, maxkey, db->set_bt_maxkey(value))
KESTRUNE_SETTING_PROC(db_bt_minkey, minkey, db->set_bt_minkey(value))
KESTRUNE_SETTING_PROC(db_flags, flags, db->set_flags(value))
KESTRUNE_SETTING_PROC(db_h_ffactor, ffactor, db->set_h_ffactor(value))
KESTRUNE_SETTING_PROC(db_h_nelem, nelem, db->set_h_nelem(value))
KESTRUNE_SETTING_PROC(db_lorder, lorder, db->set_lorder(static_cast<int>(value)))
KESTRUNE_SETTING_PROC(db_pagesize, pagesize, db->set_pagesize(value))
KESTRUNE_SETTING_PROC(db_re_delim, delim, db->set_re_delim(static_cast<int>(value)))
KESTRUNE_SETTING_PROC(db_re_len, len, db->set_re_len(value))
KESTRUNE_SETTING_PROC(db_re_pad, pad, db->set_re_pad(static_cast<int>(value)))
