// A fresh environment per test, with helpers that turn strings into records
// and back.
#ifndef KESTRUNE_TESTS_UNIT_STORE_STORE_FIXTURE_H
#define KESTRUNE_TESTS_UNIT_STORE_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "temp_home.h"

namespace store_test {

using namespace kestrune;

// An input record over the bytes of s (s must outlive it).
inline Datum in(const std::string& s) {
  Datum d{};
  d.data = const_cast<char*>(s.data());
  d.size = static_cast<uint32_t>(s.size());
  return d;
}
// A record number key.
struct Recno {
  uint32_t n;
  Datum d{};
  explicit Recno(uint32_t v) : n(v) {
    d.data = &n;
    d.size = 4;
  }
};
inline std::string str(const Datum& d) { return std::string(static_cast<const char*>(d.data), d.size); }
inline uint32_t num(const Datum& d) {
  uint32_t n = 0;
  if (d.size == 4) std::memcpy(&n, d.data, 4);
  return n;
}

// Every data item of key, in the order a cursor walks them.
inline std::vector<std::string> dups_of(Database* db, Transaction* txn, const std::string& key) {
  std::vector<std::string> out;
  Cursor* c = nullptr;
  EXPECT_EQ(db->cursor(txn, &c, 0), 0);
  Datum k = in(key), d{};
  int rc = c->get(&k, &d, KDB_SET);
  while (rc == 0) {
    out.push_back(str(d));
    rc = c->get(&k, &d, KDB_NEXT_DUP);
  }
  EXPECT_EQ(rc, KDB_NOTFOUND);
  c->close();
  return out;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { open_env(); }
  void TearDown() override {
    if (env != nullptr) env->close(0);
  }
  void open_env(uint32_t extra = 0) {
    ASSERT_EQ(db_env_create(&env, 0), 0);
    env->set_errfile(nullptr);
    ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC | extra, 0), 0);
  }
  void reopen_env() {
    env->close(0);
    env = nullptr;
    open_env();
  }
  // Opens (file, sub) of type with flags set before open.
  Database* open_db(const char* file, int type, uint32_t db_flags = 0, const char* sub = nullptr,
                    uint32_t open_flags = KDB_CREATE) {
    Database* db = nullptr;
    EXPECT_EQ(db_create(&db, env, 0), 0);
    if (db_flags != 0) {
      EXPECT_EQ(db->set_flags(db_flags), 0);
    }
    int ret = db->open(file, sub, type, open_flags, 0);
    EXPECT_EQ(ret, 0) << "open " << (file ? file : "(temp)");
    if (ret != 0) return nullptr;
    return db;
  }
  int put(Database* db, Transaction* txn, const std::string& k, const std::string& v, uint32_t flags = 0) {
    Datum key = in(k), data = in(v);
    return db->put(txn, &key, &data, flags);
  }
  // get: "" with *ret set for a failure.
  std::string get(Database* db, Transaction* txn, const std::string& k, int* ret = nullptr) {
    Datum key = in(k), data{};
    int r = db->get(txn, &key, &data, 0);
    if (ret != nullptr) *ret = r;
    return r == 0 ? str(data) : std::string();
  }
  int del(Database* db, Transaction* txn, const std::string& k) {
    Datum key = in(k);
    return db->del(txn, &key, 0);
  }

  TempHome home;
  Environment* env = nullptr;
};

}  // namespace store_test

#endif
