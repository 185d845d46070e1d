// Results that do not fit the caller's KDB_DBT_USERMEM buffer: the
// operation answers ENOMEM with size set to the length needed, and changes
// nothing — no record consumed, appended or inserted, no cursor moved, no
// block left for the caller to free. Both ways alike, inside a transaction
// and outside one.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using UnfitResults = Scenario;

// The buffer stays the caller's and must outlive every call that uses the Datum. The size starts
// at 0, so a test can tell a call that reported a length from one that left the item alone.
Datum user_memory(void* buf, uint32_t ulen) {
  Datum d{};
  d.data = buf;
  d.ulen = ulen;
  d.flags = KDB_DBT_USERMEM;
  return d;
}

// The data pointer starts null. After a call that succeeds it holds a block the caller must
// release with std::free; after a misfit the tests expect it to be null still.
Datum malloced() {
  Datum d{};
  d.flags = KDB_DBT_MALLOC;
  return d;
}

// The queue's records, consumed one by one with room enough: "n=data".
std::vector<std::string> drain(Database* db) {
  // Draining empties the queue for good, as it consumes outside any transaction. The loop stops at
  // the first answer other than 0, so it is the comparison with the full expected list that shows
  // whether it ended too early.
  std::vector<std::string> out;
  Datum k{}, d{};
  while (db->get(nullptr, &k, &d, KDB_CONSUME) == 0) {
    uint32_t n = 0;
    // The key is the record number as four raw bytes. Copying it out makes no assumption about the
    // alignment of k.data.
    std::memcpy(&n, k.data, sizeof n);
    out.push_back(std::to_string(n) + "=" + text(d));
  }
  return out;
}

// Records are 4 bytes long and so are their numbers, so room for 2 or 3 bytes is a misfit while 4
// or 8 is enough. The cases make the key or the data the misfit, with the other item malloc'd or
// in a buffer with room.
TEST_P(UnfitResults, ConsumeThatDoesNotFitLeavesTheRecordQueued) {
  enum Where { kAlone, kInCallersTxn };
  struct Case {
    const char* label;
    uint32_t key_ulen;   // 0: the key is malloc'd
    uint32_t data_ulen;  // 0: the data is malloc'd
    Where where;
  } cases[] = {
      {"data too small, key malloc'd", 0, 3, kAlone},
      {"key too small, data malloc'd", 2, 0, kAlone},
      {"key too small, data fits", 2, 8, kAlone},
      {"data too small in the caller's transaction", 4, 3, kInCallersTxn},
      {"key too small in the caller's transaction", 2, 8, kInCallersTxn},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case opens a database of its own through the suffix "-0", "-1" and so on, so its
    // records are numbered 1 and 2 whatever the earlier cases did.
    Database* db = open_db(KDB_QUEUE, 0, "-" + std::to_string(n++), 4);
    ASSERT_NE(db, nullptr) << c.label;
    for (const char* v : {"aaaa", "bbbb"}) {
      std::string s = v;
      Datum k{}, d = datum(s);
      ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0) << c.label;
    }
    Transaction* t = nullptr;
    if (c.where == kInCallersTxn) {
      ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0) << c.label;
    }
    char kbuf[4], dbuf[8];
    Datum k = c.key_ulen != 0 ? user_memory(kbuf, c.key_ulen) : malloced();
    Datum d = c.data_ulen != 0 ? user_memory(dbuf, c.data_ulen) : malloced();
    // These are null for a malloc'd item and the stack buffer for user memory. Comparing against
    // them after the call shows that no block was put in their place.
    void* kdata = k.data;
    void* ddata = d.data;
    EXPECT_EQ(db->get(t, &k, &d, KDB_CONSUME), ENOMEM) << c.label;
    // The item without room tells the length needed; the other keeps what
    // it had, and no block is handed out (ASan reports one that leaks).
    if (c.data_ulen != 0 && c.data_ulen < 4) {
      EXPECT_EQ(d.size, 4u) << c.label;
    } else {
      // This branch also covers data with 8 bytes of room, which would have fitted. Its size stays
      // 0 because the key's misfit stops the whole operation before either item is filled in.
      EXPECT_EQ(d.data, ddata) << c.label;
      EXPECT_EQ(d.size, 0u) << c.label;
    }
    if (c.key_ulen != 0 && c.key_ulen < 4) {
      EXPECT_EQ(k.size, 4u) << c.label;
    } else {
      EXPECT_EQ(k.data, kdata) << c.label;
    }
    if (t != nullptr) {
      // The caller's transaction goes on as if the consume had not been.
      Datum wk{}, wd{};
      ASSERT_EQ(db->get(t, &wk, &wd, KDB_CONSUME), 0) << c.label << ": the transaction is still usable";
      EXPECT_EQ(text(wd), "aaaa") << c.label;
      // The abort gives back the "aaaa" consumed just above. Without it, the drain outside the
      // transaction could not find both records.
      ASSERT_EQ(txn_abort(t), 0) << c.label;
    }
    EXPECT_EQ(drain(db), (std::vector<std::string>{"1=aaaa", "2=bbbb"})) << c.label << ": nothing consumed";
  }
}

// Three parts share one queue: a consume undone by the caller's abort, a consume outside any
// transaction, which lasts, and a consume refused because the transaction has a live child.
TEST_P(UnfitResults, ConsumeWithRoomCommitsInTheCallersTransaction) {
  Database* db = open_db(KDB_QUEUE, 0, "", 4);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"aaaa", "bbbb"}) {
    std::string s = v;
    Datum k{}, d = datum(s);
    ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0);
  }
  uint32_t number = 0;
  char dbuf[4];
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  // Both buffers are exactly as long as what goes into them, 4 bytes each, so this is also the
  // smallest room that must be accepted.
  Datum k = user_memory(&number, sizeof number), d = user_memory(dbuf, sizeof dbuf);
  ASSERT_EQ(db->get(t, &k, &d, KDB_CONSUME), 0);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(std::string(dbuf, d.size), "aaaa");
  ASSERT_EQ(txn_abort(t), 0);
  EXPECT_EQ(drain(db), (std::vector<std::string>{"1=aaaa", "2=bbbb"})) << "the caller's abort takes it back";

  std::string s = "cccc";
  Datum ak{}, ad = datum(s);
  // The drain above took records 1 and 2. The new record still gets number 3, so numbers are not
  // handed out again once their records are consumed.
  ASSERT_EQ(db->put(nullptr, &ak, &ad, KDB_APPEND), 0);
  k = user_memory(&number, sizeof number);
  d = user_memory(dbuf, sizeof dbuf);
  ASSERT_EQ(db->get(nullptr, &k, &d, KDB_CONSUME), 0);
  EXPECT_EQ(number, 3u) << "consumed for good without a transaction";
  EXPECT_EQ(drain(db), std::vector<std::string>{});

  Transaction* parent = nullptr;
  Transaction* child = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &parent, 0), 0);
  ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
  k = user_memory(&number, sizeof number);
  d = user_memory(dbuf, 2);
  // The queue is empty by now, so a search would answer KDB_NOTFOUND. EINVAL shows that the live
  // child is noticed before the queue is looked at.
  EXPECT_EQ(db->get(parent, &k, &d, KDB_CONSUME), EINVAL) << "a transaction with a live nested one";
  EXPECT_EQ(d.size, 0u) << "refused before anything was read";
  // The parent commits while the child is still open. The child handle must not be used after
  // this.
  ASSERT_EQ(txn_commit(parent, 0), 0);
}

// The room needed is what is left of the window after cutting it at the record's end, not the
// record's full 6 bytes.
TEST_P(UnfitResults, ConsumeOfAPartialWindowNeedsRoomForTheWindowOnly) {
  Database* db = open_db(KDB_QUEUE, 0, "", 6);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"abcdef", "ghijkl", "mnopqr"}) {
    std::string s = v;
    Datum k{}, d = datum(s);
    ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0);
  }
  // The rows depend on their order, since each success takes the front record. Offset 4 and length
  // 10 of "abcdef" leave 6 - 4 = 2 bytes, "ef". The window of 3 in "ghijkl" does not fit in 2, so
  // that record stays. The next row, at offset 9, takes it with 0 bytes returned, and the last row
  // reads "mno" from "mnopqr".
  struct Case {
    const char* label;
    uint32_t doff, dlen, ulen;
    int rc;
    std::string want;  // the bytes, or on ENOMEM as many as the length needed
  } cases[] = {
      {"the window's end cut by the record's", 4, 10, 2, 0, "ef"},
      {"one byte short of the window", 1, 3, 2, ENOMEM, "xxx"},
      {"a window past the record's end", 9, 3, 0, 0, ""},
      {"exactly the window", 0, 3, 3, 0, "mno"},
  };
  for (const Case& c : cases) {
    char room[8];
    // A ulen of 0 is real user memory without any room here, not a sign for malloc as in the other
    // tables. An empty window must fit even that.
    Datum k{}, d = user_memory(room, c.ulen);
    d.flags |= KDB_DBT_PARTIAL;
    d.doff = c.doff;
    d.dlen = c.dlen;
    // A wrong status would leave a different record at the front for the rows that follow, so the
    // test stops here instead of going on.
    ASSERT_EQ(db->get(nullptr, &k, &d, KDB_CONSUME), c.rc) << c.label;
    EXPECT_EQ(d.size, c.want.size()) << c.label;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(room, d.size), c.want) << c.label;
    }
  }
  EXPECT_EQ(drain(db), std::vector<std::string>{}) << "each consume that fitted took one record, the misfit none";
}

// An append hands the new record's number back through the key, so a key buffer of 2 bytes cannot
// take the 4-byte number. The append has to be refused as a whole, for otherwise the caller would
// have a record whose number it never learned.
TEST_P(UnfitResults, AppendWithoutRoomForTheNumberAppendsNothing) {
  struct Case {
    const char* label;
    int type;
    uint32_t re_len;
  } cases[] = {{"recno", KDB_RECNO, 0}, {"queue", KDB_QUEUE, 4}};
  for (const Case& c : cases) {
    Database* db = open_db(c.type, 0, std::string("-") + c.label, c.re_len);
    ASSERT_NE(db, nullptr) << c.label;
    char small[2];
    // Four bytes, to match the record length of 4 that the queue case is opened with.
    std::string s = "rec1";
    Datum k = user_memory(small, sizeof small), d = datum(s);
    EXPECT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), ENOMEM) << c.label;
    EXPECT_EQ(k.size, 4u) << c.label << ": the length needed";
    // The same append with room must get number 1. Number 2 would mean that the refused one had
    // used up a number, even if it left no record.
    k = malloced();
    ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0) << c.label;
    EXPECT_EQ(text(k), recno(1)) << c.label << ": the refused append took no number";
    // The number came back in a malloc'd block, which belongs to the caller.
    std::free(k.data);
    Cursor* cur = nullptr;
    ASSERT_EQ(db->cursor(nullptr, &cur, 0), 0);
    Datum ck{}, cd{};
    int records = 0;
    while (cur->get(&ck, &cd, KDB_NEXT) == 0) ++records;
    EXPECT_EQ(records, 1) << c.label;
    EXPECT_EQ(cur->close(), 0);

    // A second handle on the same file, opened read-only while db is still open. The key buffer is
    // again too small, so the put has two reasons to fail, and EACCES shows which is checked
    // first.
    Database* reader = nullptr;
    ASSERT_EQ(db_create(&reader, env_, 0), 0);
    ASSERT_EQ(reader->open(file(std::string("-") + c.label).c_str(), nullptr, c.type, KDB_RDONLY, 0), 0) << c.label;
    k = user_memory(small, sizeof small);
    k.size = 0;
    EXPECT_EQ(reader->put(nullptr, &k, &d, KDB_APPEND), EACCES) << c.label << ": read-only comes first";
    EXPECT_EQ(k.size, 0u) << c.label;
    EXPECT_EQ(reader->close(0), 0);
  }
}

TEST_P(UnfitResults, CursorStepThatDoesNotFitLeavesTheCursorWhereItStood) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "a", "short"), 0);
  ASSERT_EQ(put(db, nullptr, "b", "a longer value"), 0);
  ASSERT_EQ(put(db, nullptr, "long key c", "c"), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  // The cast gives both list elements the type Transaction*, without which the element type could
  // not be deduced from nullptr and t. The first pass runs its cursor outside any transaction
  // while t is already open.
  for (Transaction* txn : {static_cast<Transaction*>(nullptr), t}) {
    const char* where = txn == nullptr ? "without a transaction" : "in a transaction";
    Cursor* c = nullptr;
    ASSERT_EQ(db->cursor(txn, &c, 0), 0);
    Datum k{}, d{};
    ASSERT_EQ(c->get(&k, &d, KDB_FIRST), 0) << where;
    char kroom[4], droom[8];
    // The lengths needed follow from the three records: "a longer value" has 14 bytes and "long
    // key c" has 10. SET_RANGE with "c" lands on "long key c", the first key not below it. None of
    // the steps targets "a", where the cursor stands, so a cursor that moved would show.
    struct Step {
      const char* label;
      uint32_t op;
      const char* key;  // sent for SET and SET_RANGE
      uint32_t kulen;   // 0: the key in the handle's memory
      uint32_t dulen;   // 0: the data malloc'd
      uint32_t needed;  // the length the misfit reports
    } steps[] = {
        {"next, data too small", KDB_NEXT, nullptr, 0, 8, 14},
        {"set, data too small", KDB_SET, "b", 0, 8, 14},
        {"set range, key too small", KDB_SET_RANGE, "c", 4, 0, 10},
        {"last, key too small, data fits", KDB_LAST, nullptr, 4, 8, 10},
    };
    for (const Step& s : steps) {
      std::string sent = s.key != nullptr ? s.key : "";
      Datum sk = s.kulen != 0 ? user_memory(kroom, s.kulen) : Datum{};
      if (s.key != nullptr) {
        // For SET_RANGE kroom carries the key in and is also the room for the key found. A key
        // sent this way must therefore fit in its 4 bytes.
        if (s.kulen != 0) std::memcpy(kroom, sent.data(), sent.size());
        sk.data = s.kulen != 0 ? static_cast<void*>(kroom) : static_cast<void*>(sent.data());
        sk.size = static_cast<uint32_t>(sent.size());
      }
      Datum sd = s.dulen != 0 ? user_memory(droom, s.dulen) : malloced();
      void* data_before = sd.data;
      EXPECT_EQ(c->get(&sk, &sd, s.op), ENOMEM) << where << ", " << s.label;
      // The rows that give the key a buffer are those where the key is the misfit; in the others
      // it is the data.
      EXPECT_EQ(s.kulen != 0 ? sk.size : sd.size, s.needed) << where << ", " << s.label;
      if (s.dulen == 0) {
        EXPECT_EQ(sd.data, data_before) << where << ", " << s.label << ": no block handed out";
      }
      Datum ck{}, cd{};
      // Checked after each step and not just at the end, so a step that moved the cursor is named
      // and cannot be hidden by a later one.
      ASSERT_EQ(c->get(&ck, &cd, KDB_CURRENT), 0) << where << ", " << s.label;
      EXPECT_EQ(text(ck) + "=" + text(cd), "a=short") << where << ", " << s.label << ": the cursor did not move";
    }
    Datum nk{}, nd{};
    ASSERT_EQ(c->get(&nk, &nd, KDB_NEXT), 0) << where;
    EXPECT_EQ(text(nk), "b") << where << ": the walk goes on from where it stood";
    char room[16];
    // The two items may use different memory: the key comes back in the handle's own, the data in
    // the caller's 16 bytes.
    Datum fk{}, fd = user_memory(room, sizeof room);
    ASSERT_EQ(c->get(&fk, &fd, KDB_NEXT), 0) << where;
    EXPECT_EQ(text(fk) + "=" + text(fd), "long key c=c") << where << ": a step that fits moves on";
    Datum ck{}, cd{};
    ASSERT_EQ(c->get(&ck, &cd, KDB_CURRENT), 0) << where;
    EXPECT_EQ(text(ck), "long key c") << where;
    Cursor* copy = nullptr;
    ASSERT_EQ(c->dup(&copy, KDB_POSITION), 0) << where;
    ASSERT_EQ(copy->get(&ck, &cd, KDB_CURRENT), 0) << where;
    EXPECT_EQ(text(ck), "long key c") << where << ": a copy starts where the cursor stands";
    EXPECT_EQ(copy->close(), 0);
    // Closed before the next pass and before t commits, so no cursor is left open in a transaction
    // that ends.
    EXPECT_EQ(c->close(), 0);
  }
  ASSERT_EQ(txn_commit(t, 0), 0);
}

TEST_P(UnfitResults, JoinStepThatDoesNotFitMovedTheJoinOn) {
  // Items and two indexes whose duplicates are item keys; the join of
  // "red" and "big" finds i1, then i4.
  Database* items = open_db(KDB_BTREE, 0, "-items");
  Database* colour = open_db(KDB_BTREE, KDB_DUPSORT, "-colour");
  Database* size = open_db(KDB_BTREE, KDB_DUPSORT, "-size");
  ASSERT_TRUE(items != nullptr && colour != nullptr && size != nullptr);
  struct Row {
    const char* id;
    const char* colour;
    const char* size;
  } rows[] = {{"i1", "red", "big"}, {"i2", "red", "small"}, {"i3", "blue", "big"}, {"i4", "red", "big"}};
  // Each index maps an attribute to item keys. "red" holds i1, i2 and i4, "big" holds i1, i3 and
  // i4, and what they share is i1 and i4.
  for (const Row& r : rows) {
    ASSERT_EQ(put(items, nullptr, r.id, std::string(r.colour) + "/" + r.size), 0);
    ASSERT_EQ(put(colour, nullptr, r.colour, r.id), 0);
    ASSERT_EQ(put(size, nullptr, r.size, r.id), 0);
  }
  Cursor* by_colour = nullptr;
  Cursor* by_size = nullptr;
  ASSERT_EQ(colour->cursor(nullptr, &by_colour, 0), 0);
  ASSERT_EQ(size->cursor(nullptr, &by_size, 0), 0);
  std::string red = "red", big = "big";
  Datum k1 = datum(red), d1{}, k2 = datum(big), d2{};
  // A join works from cursors that already stand on the wanted key, so both are set to "red" and
  // "big" before join is called.
  ASSERT_EQ(by_colour->get(&k1, &d1, KDB_SET), 0);
  ASSERT_EQ(by_size->get(&k2, &d2, KDB_SET), 0);
  // The null entry ends the list, as join is given no count.
  Cursor* list[] = {by_colour, by_size, nullptr};
  Cursor* join = nullptr;
  ASSERT_EQ(items->join(list, &join, 0), 0);

  char kroom[2], droom[8];
  // One join runs through all rows, so the order matters. The four misfits at the start leave it
  // at i1, which the fifth row then returns. The misfit after that leaves it at i4 for the seventh
  // row, and the last finds nothing more. Both records read "red/big", 7 bytes, so only the rows
  // that succeed show where the join stands.
  struct Step {
    const char* label;
    uint32_t op;
    uint32_t kulen;   // 0: the key in the handle's memory
    uint32_t dulen;   // 0: the data in the handle's memory
    int status;
    const char* expected;  // "key" or "key=data" on success
    uint32_t needed;       // on ENOMEM, the length the misfit reports
  } steps[] = {
      {"key too small", 0, 1, 0, ENOMEM, nullptr, 2},
      {"data too small", 0, 0, 6, ENOMEM, nullptr, 7},
      {"key too small, data fits", 0, 1, 8, ENOMEM, nullptr, 2},
      {"item only, key too small", KDB_JOIN_ITEM, 1, 0, ENOMEM, nullptr, 2},
      {"item only, room", KDB_JOIN_ITEM, 2, 0, 0, "i1", 0},
      {"record, data too small", 0, 0, 3, ENOMEM, nullptr, 7},
      {"record, room", 0, 2, 8, 0, "i4=red/big", 0},
      {"past the end", 0, 0, 0, KDB_NOTFOUND, nullptr, 0},
  };
  for (const Step& s : steps) {
    Datum k = s.kulen != 0 ? user_memory(kroom, s.kulen) : Datum{};
    Datum d = s.dulen != 0 ? user_memory(droom, s.dulen) : Datum{};
    ASSERT_EQ(join->get(&k, &d, s.op), s.status) << s.label;
    if (s.status == ENOMEM) {
      // Item keys are 2 bytes long, so a key buffer below 2 is the misfit; otherwise the data is.
      EXPECT_EQ(s.kulen != 0 && s.kulen < 2 ? k.size : d.size, s.needed) << s.label;
    } else if (s.status == 0) {
      std::string got = s.op == KDB_JOIN_ITEM ? text(k) : text(k) + "=" + text(d);
      EXPECT_EQ(got, s.expected) << s.label << ": a misfit leaves the join where it stood";
    }
  }
  // The join is closed before the two cursors it was built from.
  EXPECT_EQ(join->close(), 0);
  EXPECT_EQ(by_colour->close(), 0);
  EXPECT_EQ(by_size->close(), 0);
}

TEST_P(UnfitResults, CursorInsertWithoutRoomForTheNumberInsertsNothing) {
  Database* db = open_db(KDB_RECNO, KDB_RENUMBER);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"a", "b", "c"}) {
    std::string s = v;
    Datum k{}, d = datum(s);
    ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0);
  }
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  {
    char small[3];
    std::string s = "new";
    Datum pk = user_memory(small, sizeof small), pd = datum(s);
    // The 3-byte buffer is too small for the 4-byte number as well, so EINVAL and an untouched
    // size show that the cursor's position is checked first.
    EXPECT_EQ(c->put(&pk, &pd, KDB_AFTER), EINVAL) << "a cursor that stands nowhere comes first";
    EXPECT_EQ(pk.size, 0u);
  }
  std::string two = recno(2);
  Datum k = datum(two), d{};
  // Puts the cursor on record 2, "b", with a neighbour on each side, so that an insert before or
  // after it would shift at least one number.
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);
  for (uint32_t op : {KDB_AFTER, KDB_BEFORE}) {
    char small[3];
    std::string s = "new";
    Datum pk = user_memory(small, sizeof small), pd = datum(s);
    EXPECT_EQ(c->put(&pk, &pd, op), ENOMEM) << op;
    EXPECT_EQ(pk.size, 4u) << op;
  }
  std::string v;
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(get(db, nullptr, recno(n), &v), 0) << n;
    // Record n must still hold the n-th letter: for n = 2, 'a' + 2 - 1 is 'b'. Together with the
    // missing record 4 this rules out an insert at either side.
    EXPECT_EQ(v, std::string(1, static_cast<char>('a' + n - 1))) << n << ": nothing inserted, nothing renumbered";
  }
  EXPECT_EQ(get(db, nullptr, recno(4), &v), KDB_NOTFOUND);
  Datum ck{}, cd{};
  ASSERT_EQ(c->get(&ck, &cd, KDB_CURRENT), 0);
  EXPECT_EQ(text(cd), "b") << "the cursor stands where it stood";
  Datum pk = malloced();
  std::string s = "B";
  Datum pd = datum(s);
  // The same insert with room goes in right behind record 2 and so gets number 3, which shows that
  // the earlier refusals were due to the buffer alone.
  ASSERT_EQ(c->put(&pk, &pd, KDB_AFTER), 0);
  EXPECT_EQ(text(pk), recno(3)) << "with room the number comes back";
  std::free(pk.data);
  EXPECT_EQ(c->close(), 0);
}

KESTRUNE_BOTH_BACKENDS(UnfitResults);

}  // namespace
}  // namespace kestrune::conformance
