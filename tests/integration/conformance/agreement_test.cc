// Side by side: the same work on both backends gives the same answers,
// down to the statistics block and the error texts.
#include <cstdlib>
#include <cstring>

#include "backends.h"

namespace kestrune::conformance {
namespace {

// Fills a fresh btree, hash, recno and queue database on the backend and answers
// their statistics blocks.
std::vector<std::vector<uint32_t>> statistics_after_work(Backend& backend) {
  std::vector<std::vector<uint32_t>> out;
  Environment* env = nullptr;
  EXPECT_EQ(backend.create(&env), 0);
  if (env == nullptr) return out;
  EXPECT_EQ(env->open(backend.home().c_str(), kEnvFlags, 0), 0);
  struct Kind {
    // How many 32-bit words are copied from the front of the statistics block. It differs by type
    // and must not exceed the block's length.
    int type;
    int counters;
    const char* file;
  } kinds[] = {{KDB_BTREE, 20, "agree-btree"}, {KDB_HASH, 17, "agree-hash"}, {KDB_RECNO, 20, "agree-recno"},
               {KDB_QUEUE, 13, "agree-queue"}};
  for (const Kind& k : kinds) {
    Database* db = nullptr;
    EXPECT_EQ(db_create(&db, env, 0), 0);
    if (k.type == KDB_QUEUE) {
      // The record length is set before open, which creates the file with it. 16 leaves room for
      // the longest value, "data100", at 7 bytes.
      EXPECT_EQ(db->set_re_len(16), 0);
    }
    EXPECT_EQ(db->open(k.file, nullptr, k.type, KDB_CREATE | KDB_TRUNCATE, 0), 0) << k.file;
    for (uint32_t i = 1; i <= 100; ++i) {
      std::string value = "data" + std::to_string(i);
      if (k.type == KDB_QUEUE || k.type == KDB_RECNO) {
        // The key stays empty because KDB_APPEND picks the record number.
        Datum key{}, data = datum(value);
        EXPECT_EQ(db->put(nullptr, &key, &data, KDB_APPEND), 0);
      } else {
        EXPECT_EQ(put(db, nullptr, "key" + std::to_string(i), value), 0);
      }
    }
    uint32_t* block = nullptr;
    EXPECT_EQ(db->stat(&block, nullptr, 0), 0) << k.file;
    // The words are copied before the block is freed. A missing block adds no entry, so the result
    // comes out shorter than the four kinds.
    if (block != nullptr) out.emplace_back(block, block + k.counters);
    std::free(block);
    EXPECT_EQ(db->close(0), 0);
  }
  EXPECT_EQ(env->close(0), 0);
  return out;
}

TEST(Agreement, StatisticsBlocksAreTheSame) {
  auto embedded = make_embedded_backend();
  auto remote = make_remote_backend();
  auto here = statistics_after_work(*embedded);
  auto there = statistics_after_work(*remote);
  // Without this check two empty results would compare equal and the test would pass on nothing.
  ASSERT_EQ(here.size(), 4u);
  EXPECT_EQ(here, there);
}

TEST(Agreement, ClientTextsAreTheLibrarysTexts) {
  for (int code : {0, KDB_NOTFOUND, KDB_KEYEXIST, KDB_KEYEMPTY, KDB_LOCK_DEADLOCK, KDB_LOCK_NOTGRANTED,
                   KDB_RUNRECOVERY, KDB_OLD_VERSION, EINVAL, ENOENT, EEXIST, ENOMEM}) {
    // Compares the characters, not the pointers, as each side may hold its own copy of a text.
    EXPECT_STREQ(client_strerror(code), db_strerror(code)) << code;
  }
}

}  // namespace
}  // namespace kestrune::conformance
