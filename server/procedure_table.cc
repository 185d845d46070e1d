#include "server/procedure_table.h"

#include "procs/entries.h"

namespace kestrune {
namespace {

template <typename Msg, uint32_t Flags>
constexpr bool (*no_transaction_check())(const void*) {
  if constexpr ((Flags & KPROC_OWN_TXN) != 0) {
    return [](const void* args) { return static_cast<const Msg*>(args)->txn_id == 0; };
  } else {
    return nullptr;
  }
}

// The rows are placed by position, so the list must number them 1, 2, ...
// without a gap for row n to be procedure n.
constexpr bool numbered_in_order() {
  u_long expected = 1;
#define KESTRUNE_CHECK_NUMBER(number, name, constant, msg, reply) \
  if ((number) != expected++) return false;
  KESTRUNE_PROCEDURES(KESTRUNE_CHECK_NUMBER)
#undef KESTRUNE_CHECK_NUMBER
  return expected == DB_PROC_LAST + 1;
}
static_assert(numbered_in_order(), "the procedure list must number its rows 1 to DB_PROC_LAST in order");

// Indexed by procedure number; row 0 is the null procedure, which the
// dispatcher answers itself.
const ProcedureRow kTable[DB_PROC_LAST + 1] = {
    ProcedureRow{nullptr, nullptr, nullptr, "null", 0, nullptr},
#define KESTRUNE_TABLE_ROW(number, name, constant, msg, reply, flags)                               \
  ProcedureRow{reinterpret_cast<xdrproc_t>(xdr_##msg), reinterpret_cast<xdrproc_t>(xdr_##reply), \
               &call_entry<msg, reply, __db_##name##_1>, #name, (flags), no_transaction_check<msg, (flags)>()},
    KESTRUNE_PROCEDURES_WITH_FLAGS(KESTRUNE_TABLE_ROW)
#undef KESTRUNE_TABLE_ROW
};

const ProcedureTable kDatabaseProcedures{kTable, DB_PROC_LAST, true};

}  // namespace

const ProcedureTable& database_procedures() { return kDatabaseProcedures; }

const ProcedureRow* procedure_row(u_long number) {
  if (number < 1 || number > DB_PROC_LAST) return nullptr;
  return &kTable[number];
}

const char* procedure_name(u_long number) {
  return number <= DB_PROC_LAST ? kTable[number].name : nullptr;
}

bool outside_transaction(u_long number, const ArgumentArea& area) {
  const ProcedureRow* row = procedure_row(number);
  return row != nullptr && row->names_no_transaction != nullptr && row->names_no_transaction(&area);
}

}  // namespace kestrune
