// What the procedure list says each procedure does, pinned for the
// procedures whose policies differ: the turn's counting and the access a
// procedure needs both read these flags, so a row flagged wrongly would
// miscount commits or open a write to a reader.
#include <gtest/gtest.h>

#include <cstring>

#include "server/procedure_table.h"

namespace kestrune {
namespace {

TEST(ProcedurePolicy, FlagsAndAccessOfTheProceduresThatDiffer) {
  struct Case {
    u_long number;
    uint32_t flags;
    ProcedureAccess access;
  };
  const Case cases[] = {
      {DB_PROC_DB_GET, KPROC_READS, ProcedureAccess::kRead},
      {DB_PROC_DBC_GET, KPROC_READS, ProcedureAccess::kRead},
      {DB_PROC_DB_PUT, KPROC_WRITES | KPROC_OWN_TXN, ProcedureAccess::kWrite},
      {DB_PROC_DB_DEL, KPROC_WRITES | KPROC_OWN_TXN, ProcedureAccess::kWrite},
      {DB_PROC_DBC_PUT, KPROC_WRITES, ProcedureAccess::kWrite},
      {DB_PROC_TXN_COMMIT, KPROC_COMMITS, ProcedureAccess::kRead},
      {DB_PROC_TXN_ABORT, KPROC_ABORTS, ProcedureAccess::kNone},
      {DB_PROC_DB_RENAME, KPROC_ADMIN, ProcedureAccess::kAdmin},
      {DB_PROC_ENV_REMOVE, KPROC_ADMIN, ProcedureAccess::kAdmin},
      {DB_PROC_ENV_CACHESIZE, 0, ProcedureAccess::kNone},
      {DB_PROC_DBC_CLOSE, 0, ProcedureAccess::kNone},
  };
  for (const Case& c : cases) {
    const ProcedureRow* row = procedure_row(c.number);
    ASSERT_NE(row, nullptr) << c.number;
    EXPECT_EQ(row->flags, c.flags) << row->name;
    EXPECT_EQ(procedure_access(row->flags), c.access) << row->name;
  }
}

// Only the procedures with an optional transaction are ever a transaction
// of their own, and only when their arguments name none.
TEST(ProcedurePolicy, OnlyAnOptionalTransactionLeftOutIsATransactionOfItsOwn) {
  ArgumentArea area;
  std::memset(&area, 0, sizeof area);
  EXPECT_TRUE(outside_transaction(DB_PROC_DB_PUT, area));
  EXPECT_TRUE(outside_transaction(DB_PROC_DB_DEL, area));
  EXPECT_FALSE(outside_transaction(DB_PROC_TXN_COMMIT, area)) << "names its transaction, never optional";
  EXPECT_FALSE(outside_transaction(DB_PROC_DBC_PUT, area));
  EXPECT_FALSE(outside_transaction(0, area));
  area.db_put.txn_id = 7;
  EXPECT_FALSE(outside_transaction(DB_PROC_DB_PUT, area));
  std::memset(&area, 0, sizeof area);
  area.db_del.txn_id = 7;
  EXPECT_FALSE(outside_transaction(DB_PROC_DB_DEL, area));
}

}  // namespace
}  // namespace kestrune
