// Partial writes whose resulting record could reach the record limit are
// refused before the library sees them, through both put procedures and
// for key and data records alike; the window sums never wrap.
#include <cerrno>
#include <string>

#include "procs/record_limit.h"
#include "procs_fixture.h"

namespace kestrune::test {
namespace {

using PartialWriteLimitTest = ProcsTest;

// Held in 32 bits, the width of the message's offset and length fields.
constexpr uint32_t kLimit = static_cast<uint32_t>(kMaxRecordBytes);

struct Window {
  const char* label;
  uint32_t flags;
  uint32_t doff;
  uint32_t dlen;
  bool key_window;  // the window is on the key record (else on the data)
  int status;       // 0: reaches the library
};

// The sums assume the first test's records, five data bytes and a one-byte key. An offset of
// kLimit - 5 - 1 ends at kLimit - 1 and passes, while kLimit - 5 ends exactly at kLimit and is
// refused. Offset 0xfffffffe plus 5 would wrap to 3 in 32 bits and look small, yet must be
// refused. A huge dlen alone is no reason for refusal.
const Window kWindows[] = {
    {"just below the limit", KDB_DBT_PARTIAL, kLimit - 5 - 1, 0, false, 0},
    {"ends at the limit", KDB_DBT_PARTIAL, kLimit - 5, 0, false, EINVAL},
    {"starts at the limit", KDB_DBT_PARTIAL, kLimit, 0, false, EINVAL},
    {"a gibibyte in", KDB_DBT_PARTIAL, 1u << 30, 0, false, EINVAL},
    {"doff + size wraps in 32 bits", KDB_DBT_PARTIAL, 0xfffffffeu, 0, false, EINVAL},
    {"doff + dlen wraps in 32 bits", KDB_DBT_PARTIAL, 10, 0xffffffffu, false, 0},
    {"shrinking window larger than the limit", KDB_DBT_PARTIAL, 0, kLimit * 2, false, 0},
    {"far offset without the partial bit", 0, 0xfffffffeu, 0, false, 0},
    {"far offset on the key", KDB_DBT_PARTIAL, 1u << 30, 0, true, EINVAL},
    {"key window below the limit", KDB_DBT_PARTIAL, 100, 3, true, 0},
};

// Serves both put messages because their window fields share names. Call it after set_records,
// whose flag word it replaces; the record not chosen keeps the zero flags given there.
template <typename Msg>
void set_window(Msg& m, const Window& w) {
  if (w.key_window) {
    m.key_flags = w.flags;
    m.key_doff = w.doff;
    m.key_dlen = w.dlen;
  } else {
    m.data_flags = w.flags;
    m.data_doff = w.doff;
    m.data_dlen = w.dlen;
  }
}

TEST_F(PartialWriteLimitTest, WindowsAroundTheLimitThroughBothPutProcedures) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  for (const Window& w : kWindows) {
    SCOPED_TRACE(w.label);
    Bytes key("k"), data("12345");

    // Drops the calls left by opening the handles and by earlier rows, so the size check below
    // counts this put alone.
    lib.calls.clear();
    __db_put_msg put{};
    put.db_id = db;
    set_records(put, key, data, 0, 0);
    set_window(put, w);
    __db_put_reply* put_reply = __db_db_put_1(&put);
    EXPECT_EQ(put_reply->status, w.status) << "db_put";
    // Empty even on success, since a put without KDB_APPEND returns no key.
    EXPECT_EQ(put_reply->key.key_val, nullptr) << "db_put";
    EXPECT_EQ(lib.calls.size(), w.status == 0 ? 1u : 0u) << "db_put reaches the library only when allowed";

    lib.calls.clear();
    __dbc_put_msg cput{};
    cput.cursor_id = cursor;
    cput.flags = KDB_KEYLAST;
    set_records(cput, key, data, 0, 0);
    set_window(cput, w);
    __dbc_put_reply* cput_reply = __db_dbc_put_1(&cput);
    EXPECT_EQ(cput_reply->status, w.status) << "dbc_put";
    EXPECT_EQ(cput_reply->key.key_val, nullptr) << "dbc_put";
    EXPECT_EQ(lib.calls.size(), w.status == 0 ? 1u : 0u) << "dbc_put reaches the library only when allowed";
  }
}

TEST_F(PartialWriteLimitTest, UnknownHandlesAreReportedBeforeTheWindow) {
  Bytes key("k"), data("d");
  __db_put_msg put{};
  put.db_id = 9999;
  set_records(put, key, data, 0, KDB_DBT_PARTIAL);
  // With one data byte the window ends at 0xffffff01, enough for a refusal by itself, so
  // ERR_UNKNOWN_ID shows that the handle lookup comes first.
  put.data_doff = 0xffffff00u;
  EXPECT_EQ(__db_db_put_1(&put)->status, ERR_UNKNOWN_ID);
  __dbc_put_msg cput{};
  cput.cursor_id = 9999;
  set_records(cput, key, data, 0, KDB_DBT_PARTIAL);
  cput.data_doff = 0xffffff00u;
  EXPECT_EQ(__db_dbc_put_1(&cput)->status, ERR_UNKNOWN_ID);
}

}  // namespace
}  // namespace kestrune::test
