// The numbers the server answers on the wire, written out by hand: client
// and server both take their numbers from one list, so a row named or
// numbered wrongly there would pass every test that speaks through our own
// client, and break every other client.
#include <gtest/gtest.h>

#include <string>

#include "server/procedure_table.h"

namespace kestrune {
namespace {

TEST(ProcedureNumbers, EveryProcedureHasItsWireNumber) {
  // Procedure n is at index n - 1.
  const char* const kWireOrder[] = {
      "env_cachesize", "env_close",    "env_create",  "env_open",     "env_remove", "txn_abort",
      "txn_begin",     "txn_commit",   "db_bt_maxkey", "db_bt_minkey", "db_close",   "db_create",
      "db_del",        "db_flags",     "db_get",      "db_h_ffactor", "db_h_nelem", "db_key_range",
      "db_lorder",     "db_open",      "db_pagesize", "db_put",       "db_re_delim", "db_re_len",
      "db_re_pad",     "db_remove",    "db_rename",   "db_stat",      "db_swapped", "db_sync",
      "db_cursor",     "db_join",      "dbc_close",   "dbc_count",    "dbc_del",    "dbc_dup",
      "dbc_get",       "dbc_put",
  };
  ASSERT_EQ(DB_PROC_LAST, 38);
  for (u_long number = 1; number <= 38; ++number) {
    const std::string expected = kWireOrder[number - 1];
    const ProcedureRow* row = procedure_row(number);
    ASSERT_NE(row, nullptr) << expected;
    EXPECT_EQ(std::string(row->name), expected) << "procedure " << number;
    EXPECT_EQ(std::string(procedure_name(number)), expected) << "procedure " << number;
    EXPECT_NE(row->args_codec, nullptr) << expected;
    EXPECT_NE(row->reply_codec, nullptr) << expected;
    EXPECT_NE(row->call, nullptr) << expected;
  }
  EXPECT_EQ(DB_SERVERPROG, 351457);
  EXPECT_EQ(DB_SERVERVERS, 1);
  EXPECT_EQ(DB_PROC_DB_GET, 15) << "the constants follow the rows";
  EXPECT_EQ(DB_PROC_DBC_PUT, 38) << "the constants follow the rows";
}

TEST(ProcedureNumbers, NumbersOutsideTheListHaveNoRow) {
  EXPECT_EQ(procedure_row(0), nullptr) << "the null procedure is the dispatcher's";
  EXPECT_EQ(std::string(procedure_name(0)), "null");
  EXPECT_EQ(procedure_row(39), nullptr);
  EXPECT_EQ(procedure_name(39), nullptr);
}

// Both programs go through the one dispatcher, each from its own table.
TEST(ProcedureNumbers, EachProgramsTableServesItsWireNumbers) {
  const ProcedureTable& database = database_procedures();
  EXPECT_TRUE(database.works_on_handles);
  for (u_long number = 0; number <= 40; ++number) {
    EXPECT_EQ(database.row(number), procedure_row(number)) << "database procedure " << number;
  }

  const ProcedureTable& admin = admin_procedures();
  EXPECT_FALSE(admin.works_on_handles) << "the administration program only reads";
  struct {
    u_long number;
    const char* name;
  } const kAdminWire[] = {
      {1, "figures"}, {2, "backup_begin"}, {3, "backup_chunk"}, {4, "backup_end"}, {5, "principals"},
                     {6, "replica_status"}, {7, "replica_change"}};
  for (const auto& expected : kAdminWire) {
    const ProcedureRow* row = admin.row(expected.number);
    ASSERT_NE(row, nullptr) << expected.name;
    EXPECT_EQ(std::string(row->name), expected.name) << "admin procedure " << expected.number;
    EXPECT_NE(row->args_codec, nullptr) << expected.name;
    EXPECT_NE(row->reply_codec, nullptr) << expected.name;
  }
  EXPECT_EQ(KESTRUNE_ADMIN_PROG, 0x20055ce1);
  EXPECT_EQ(admin.row(0), nullptr) << "the null procedure is the dispatcher's";
  EXPECT_EQ(admin.row(8), nullptr);
  EXPECT_EQ(admin.row(39), nullptr) << "a database number means nothing here";
}

}  // namespace
}  // namespace kestrune
