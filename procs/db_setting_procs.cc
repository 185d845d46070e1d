// The database setting procedures: each hands one 32-bit value, unchanged,
// to one setter of a database handle. The library alone decides whether
// the value and the moment (before or after open) are acceptable.
#include "procs/bodies.h"
#include "procs/record_common.h"
#include "procs/record_limit.h"

// The store bounds fixed-length records by the same figure that bounds a
// call record, so that no setting lets a small put build a larger one.
static_assert(kestrune::KDB_MAX_RE_LEN == kestrune::kMaxRecordBytes);

namespace kestrune {
namespace {

// Finds and touches the database of db_id and hands value, as the setter
// takes it, to that setter; the status is the setter's answer or
// ERR_UNKNOWN_ID.
template <typename Arg>
int apply_setting(int32_t db_id, int (Database::*setter)(Arg), uint32_t value) {
  int status = 0;
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, &status);
  if (entry == nullptr) return status;
  return (db_object(entry)->*setter)(static_cast<Arg>(value));
}

}  // namespace

// The body of each setting procedure: the request field it passes and the
// setter it calls.
#define KESTRUNE_SETTING_BODY(name, field, setter)                                     \
  void name##_body(const __##name##_msg& request, ReplyFrame<__##name##_reply>& out) { \
    out.reply.status = apply_setting(request.db_id, &Database::setter, request.field); \
  }
KESTRUNE_SETTING_BODY(db_bt_maxkey, maxkey, set_bt_maxkey)
KESTRUNE_SETTING_BODY(db_bt_minkey, minkey, set_bt_minkey)
KESTRUNE_SETTING_BODY(db_flags, flags, set_flags)
KESTRUNE_SETTING_BODY(db_h_ffactor, ffactor, set_h_ffactor)
KESTRUNE_SETTING_BODY(db_h_nelem, nelem, set_h_nelem)
KESTRUNE_SETTING_BODY(db_lorder, lorder, set_lorder)
KESTRUNE_SETTING_BODY(db_pagesize, pagesize, set_pagesize)
KESTRUNE_SETTING_BODY(db_re_delim, delim, set_re_delim)
KESTRUNE_SETTING_BODY(db_re_len, len, set_re_len)
KESTRUNE_SETTING_BODY(db_re_pad, pad, set_re_pad)
#undef KESTRUNE_SETTING_BODY

}  // namespace kestrune
