// Batches: each record is its own operation with its own status, in order,
// and a failure in the middle stops nothing; the same on both backends,
// although a server carries them as calls sent back to back.
#include <kestrune/batch.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

#include "backends.h"

namespace kestrune::conformance {
namespace {

// Batches whose bytes live as long as the test.
class Batches : public Scenario {
 protected:
  // Stores a copy and returns a reference to it, so that a Datum can point at bytes which outlast
  // the caller's temporaries.
  const std::string& keep(const std::string& bytes) { return kept_.emplace_back(bytes); }

  std::vector<BatchRecord> records_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<BatchRecord> records(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      records[i].key = datum(keep(pairs[i].first));
      records[i].data = datum(keep(pairs[i].second));
    }
    return records;
  }

  // Gets of these keys with KDB_DBT_MALLOC data.
  std::vector<BatchRecord> gets_of(const std::vector<std::string>& keys) {
    std::vector<BatchRecord> records(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      records[i].key = datum(keep(keys[i]));
      // Each result gets a block of its own, which the test must free, mostly through take_text.
      records[i].data.flags = KDB_DBT_MALLOC;
    }
    return records;
  }

 private:
  // A deque, because adding at its end leaves the earlier strings in place. A vector would move
  // them as it grows, and the Datums that point into them would dangle.
  std::deque<std::string> kept_;
};

std::vector<int> statuses(const std::vector<BatchRecord>& records) {
  std::vector<int> s;
  for (const BatchRecord& r : records) s.push_back(r.status);
  return s;
}

std::string take_text(Datum* d) {
  std::string t = text(*d);
  std::free(d->data);
  // With the pointer cleared, a second call gives an empty string and frees nothing.
  d->data = nullptr;
  return t;
}

TEST_P(Batches, PutManyRunsEveryRecordInOrderAndGoesOnPastAFailure) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // Stored beforehand, so that the batch's own put of b is refused and "old" must survive.
  ASSERT_EQ(put(db, nullptr, "b", "old"), 0);
  std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"a", "4"}};
  std::vector<BatchRecord> records = records_of(pairs);
  records.push_back(BatchRecord{});
  records.back().key = datum("bad");
  records.back().key.flags = 0x80000000u;  // no such record flag: refused before it is sent
  records.back().data = datum("x");
  records.push_back(BatchRecord{});
  records.back().key = datum("d");
  records.back().data = datum("5");
  // Under KDB_NOOVERWRITE the first a is stored, b is already there, c is stored, the second a is
  // refused, the bad flag gives EINVAL and d is stored. The call returns the status of the second
  // record, not the later EINVAL.
  EXPECT_EQ(put_many(db, nullptr, records.data(), records.size(), KDB_NOOVERWRITE), KDB_KEYEXIST)
      << "the first failure in record order";
  EXPECT_EQ(statuses(records), (std::vector<int>{0, KDB_KEYEXIST, 0, KDB_KEYEXIST, EINVAL, 0}))
      << "the second a meets the first, so the puts ran in order";

  std::vector<BatchRecord> gets = gets_of({"a", "b", "c", "d", "e"});
  EXPECT_EQ(get_many(db, nullptr, gets.data(), gets.size(), 0), KDB_NOTFOUND);
  EXPECT_EQ(statuses(gets), (std::vector<int>{0, 0, 0, 0, KDB_NOTFOUND}));
  std::vector<std::string> values;
  // Only the first four gets found something; the one for e has no data to take.
  for (size_t i = 0; i < 4; ++i) values.push_back(take_text(&gets[i].data));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "old", "3", "5"}));
}

TEST_P(Batches, ARecordTooLongInTheMiddleFailsAloneAndATransactionTakesBackTheRest) {
  // The last argument fixes the record length at 4 bytes: "abcd" and "wxyz" fit exactly, while
  // "too long" has 8.
  Database* db = open_db(KDB_RECNO, 0, "", 4);
  ASSERT_NE(db, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {recno(1), "abcd"}, {recno(2), "too long"}, {recno(3), "wxyz"}};
  std::vector<BatchRecord> records = records_of(pairs);
  EXPECT_EQ(put_many(db, nullptr, records.data(), records.size(), 0), EINVAL);
  EXPECT_EQ(statuses(records), (std::vector<int>{0, EINVAL, 0}));

  // The same batch in a transaction that is aborted stores nothing more;
  // within it, the batch's writes are seen in order.
  Database* other = open_db(KDB_BTREE, 0, "txn");
  ASSERT_NE(other, nullptr);
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
  // The pairs are temporaries, which is fine because records_of keeps copies of the strings.
  std::vector<BatchRecord> writes = records_of({{"k", "1"}, {"k", "2"}, {"j", "3"}});
  ASSERT_EQ(put_many(other, txn, writes.data(), writes.size(), 0), 0);
  std::vector<BatchRecord> seen = gets_of({"k", "j"});
  // Reads inside the transaction, so it sees writes that are not yet committed.
  ASSERT_EQ(get_many(other, txn, seen.data(), seen.size(), 0), 0);
  EXPECT_EQ(take_text(&seen[0].data), "2") << "the later put of k ran last";
  EXPECT_EQ(take_text(&seen[1].data), "3");
  ASSERT_EQ(txn->abort(), 0);
  std::vector<BatchRecord> after = gets_of({"k", "j"});
  // The abort undid the whole batch, not just its last record, so neither key is found.
  EXPECT_EQ(get_many(other, nullptr, after.data(), after.size(), 0), KDB_NOTFOUND);
  EXPECT_EQ(statuses(after), (std::vector<int>{KDB_NOTFOUND, KDB_NOTFOUND}));
}

TEST_P(Batches, GetManyFillsEachResultByItsFlags) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "hello"), 0);
  char room[8], small[2];
  std::vector<BatchRecord> gets(4);
  // The four gets ask for the same record, so their results differ only through the flags and room
  // of each data Datum.
  for (BatchRecord& r : gets) r.key = datum("k");
  gets[0].data.flags = KDB_DBT_MALLOC;
  gets[1].data.flags = KDB_DBT_USERMEM;
  gets[1].data.data = room;
  gets[1].data.ulen = sizeof room;
  gets[2].data.flags = KDB_DBT_USERMEM;
  gets[2].data.data = small;
  // "hello" takes 5 bytes: it fits the 8 of room but not the 2 of small.
  gets[2].data.ulen = sizeof small;
  gets[3].data.flags = 0;  // would last only until the next record's get
  // The third record fails first, so its ENOMEM is returned rather than the EINVAL of the fourth.
  EXPECT_EQ(get_many(db, nullptr, gets.data(), gets.size(), 0), ENOMEM);
  EXPECT_EQ(statuses(gets), (std::vector<int>{0, 0, ENOMEM, EINVAL}));
  EXPECT_EQ(take_text(&gets[0].data), "hello");
  EXPECT_EQ(text(gets[1].data), "hello");
  EXPECT_EQ(gets[2].data.size, 5u) << "the length needed";
  EXPECT_EQ(gets[2].data.data, small);
}

TEST_P(Batches, CursorGetManyWalksInRoundsAndStopsAtTheEnd) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  std::vector<std::string> keys;
  // One digit per key keeps byte order equal to counting order, so the walk can be compared with
  // keys directly.
  for (int i = 0; i < 10; ++i) keys.push_back("key" + std::to_string(i));
  for (const std::string& k : keys) ASSERT_EQ(put(db, nullptr, k, "v" + k), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::vector<std::string> walked;
  std::vector<size_t> rounds;
  int rc = 0;
  while (rc == 0) {
    std::vector<BatchRecord> round(4);
    for (BatchRecord& r : round) {
      r.key.flags = r.data.flags = KDB_DBT_MALLOC;
      // A marker that shows later which records the call did not touch.
      r.status = 12345;
    }
    size_t got = 99;
    rc = cursor_get_many(c, round.data(), round.size(), KDB_NEXT, &got);
    rounds.push_back(got);
    // got counts the steps that succeeded, and only those records hold memory to take and free.
    for (size_t i = 0; i < got; ++i) {
      std::string k = take_text(&round[i].key);
      EXPECT_EQ(take_text(&round[i].data), "v" + k);
      walked.push_back(k);
    }
    if (rc != 0) {
      // When rc is not 0 a step failed, so got is below the round's size and this index is valid.
      // Ten keys in rounds of 4 give 4, 4 and 2; in the last round record 2 holds KDB_NOTFOUND and
      // record 3 keeps its marker.
      EXPECT_EQ(round[got].status, rc) << "the step that stopped the round";
      for (size_t i = got + 1; i < round.size(); ++i) EXPECT_EQ(round[i].status, 12345) << "left as it was";
    }
  }
  EXPECT_EQ(rc, KDB_NOTFOUND);
  EXPECT_EQ(walked, keys);
  EXPECT_EQ(rounds, (std::vector<size_t>{4, 4, 2}));
  // Stepping a placed cursor back goes one step at a time, to the same end.
  std::vector<BatchRecord> back(3);
  for (BatchRecord& r : back) r.key.flags = r.data.flags = KDB_DBT_MALLOC;
  Datum k = datum("key1"), d{};
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);
  size_t got = 0;
  // From key1 the first step reaches key0 and the second runs off the start, so got is 1 although
  // the call reports KDB_NOTFOUND.
  EXPECT_EQ(cursor_get_many(c, back.data(), back.size(), KDB_PREV, &got), KDB_NOTFOUND);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(take_text(&back[0].key), "key0");
  // take_text freed only the key; the data is a separate block.
  std::free(back[0].data.data);
  ASSERT_EQ(c->close(), 0);
}

TEST_P(Batches, ACursorStepWhoseResultDoesNotFitLeavesTheCursorWhereItStood) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(put(db, nullptr, k, std::string("value of ") + k), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  char keys[2][4], values[2][32], small[4];
  std::vector<BatchRecord> round(3);
  for (size_t i = 0; i < round.size(); ++i) {
    round[i].key.flags = round[i].data.flags = KDB_DBT_USERMEM;
    // Three records share two buffers, so record 2 would overwrite record 0. The round stops at
    // record 1, and the value of record 0 can still be checked afterwards.
    round[i].key.data = keys[i % 2];
    round[i].key.ulen = sizeof keys[0];
    round[i].data.data = values[i % 2];
    round[i].data.ulen = sizeof values[0];
  }
  round[1].data.data = small;
  // "value of b" needs 10 bytes and finds 4, which makes the second step fail.
  round[1].data.ulen = sizeof small;
  size_t got = 0;
  EXPECT_EQ(cursor_get_many(c, round.data(), round.size(), KDB_NEXT, &got), ENOMEM);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(text(round[0].data), "value of a");
  EXPECT_EQ(round[1].data.size, 10u) << "the length needed";
  Datum k{}, d{};
  // The cursor still stands on "a", so the next key is "b"; had the failed step moved it, this
  // would give "c".
  ASSERT_EQ(c->get(&k, &d, KDB_NEXT), 0);
  EXPECT_EQ(text(k), "b") << "the step that did not fit did not move the cursor";
  ASSERT_EQ(c->close(), 0);
}

TEST_P(Batches, WholeBatchRefusals) {
  Database* db = open_db(KDB_RECNO);
  ASSERT_NE(db, nullptr);
  std::vector<BatchRecord> records = records_of({{recno(1), "a"}});
  // A marker: it survives only if the batch is refused before a record runs.
  records[0].status = 7;
  EXPECT_EQ(put_many(db, nullptr, records.data(), 1, KDB_APPEND), EINVAL) << "numbers come back one at a time";
  EXPECT_EQ(records[0].status, 7) << "no record ran";
  EXPECT_EQ(put_many(nullptr, nullptr, records.data(), 1, 0), EINVAL);
  // A null array is refused when the count is 1, but accepted below with a count of 0.
  EXPECT_EQ(get_many(db, nullptr, nullptr, 1, 0), EINVAL);
  EXPECT_EQ(put_many(db, nullptr, nullptr, 0, 0), 0) << "an empty batch";
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::vector<BatchRecord> steps(2);  // flags 0: results that would not last
  size_t got = 5;
  EXPECT_EQ(cursor_get_many(c, steps.data(), steps.size(), KDB_NEXT, &got), EINVAL);
  // A refused call still sets the count, here from 5 to 0, so a caller does not read results that
  // are not there.
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(c->close(), 0);
}

KESTRUNE_BOTH_BACKENDS(Batches);

}  // namespace
}  // namespace kestrune::conformance
