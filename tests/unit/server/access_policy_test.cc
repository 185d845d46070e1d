// The policy every call goes through, driven through the dispatcher as a
// peer (dispatch_call_as) over the recording fake of the library: rights
// per principal, home, database and procedure family as the access file
// grants them; homes kept from a principal answered as homes the server
// does not have; handles that only their owner finds; and a call without
// its right that reaches nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin/server_figures.h"
#include "fake_library.h"
#include "handles/caller_rights.h"
#include "handles/client_quota.h"
#include "handles/handle_figures.h"
#include "handles/handle_table.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "server/dispatch.h"
#include "server/homes.h"
#include "server/owners.h"
#include "server/principals_report.h"

namespace kestrune {
namespace {

// The environment factory is a plain function pointer and carries no context, so it reaches the
// running test's fake through this global. It is set before the factory is installed and cleared
// after the factory is taken out.
test::FakeLibrary* g_lib = nullptr;

int make_fake_environment(Environment** envp, uint32_t) {
  *envp = g_lib->make_environment();
  return 0;
}

// The channel follows from the principal: exactly "anonymous" comes over TCP, any other name over
// TLS. The host matters to the ownership test, where two anonymous peers differ in nothing else.
PeerIdentity peer(const std::string& principal, const std::string& host = "192.0.2.1") {
  PeerIdentity identity;
  identity.channel = principal == "anonymous" ? PeerChannel::kTcp : PeerChannel::kTls;
  identity.principal = principal;
  identity.host = host;
  return identity;
}

// The grants of every test: one principal per kind of right on home
// alpha, one with a single database of it, one with admin everywhere, and
// anonymous callers with read on beta.
std::shared_ptr<AccessRules> rules() {
  auto made = std::make_shared<AccessRules>();
  // The third field is the database; left empty, the grant covers the whole home.
  made->add({"reader", "alpha", "", kRightRead});
  made->add({"writer", "alpha", "", kRightRead | kRightWrite});
  // Just the admin bit is given, here and for root. The rows where these two put or read records
  // therefore depend on the rules deriving write and read from admin.
  made->add({"owner", "alpha", "", kRightAdmin});
  made->add({"narrow", "alpha", "public.db", kRightRead | kRightWrite});
  made->add({"root", "*", "", kRightAdmin});
  made->add({"anonymous", "beta", "", kRightRead});
  return made;
}

// Drives the dispatcher the way a connection would, with a peer attached to each call. The helpers
// build the argument message, run one procedure and hand back its status or the new handle's id,
// so a test reads as a sequence of calls by named principals.
class AccessPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handles, quotas, owners and homes live outside the fixture, so they are cleared on the way
    // in as well as on the way out; a test then starts clean whatever ran before it.
    handle_table_reset();
    client_quota_reset();
    owners_reset();
    homes_reset();
    clock_set_for_test(1'800'000'000);
    g_lib = &lib_;
    library_set_env_factory(&make_fake_environment);
    // Homes are registered by path but opened by the last part of it: "/srv/homes/alpha" is the
    // "alpha" of the grants and of env_open.
    ASSERT_EQ(register_home("/srv/homes/alpha"), 0);
    ASSERT_EQ(register_home("/srv/homes/beta"), 0);
    access_rules_install(rules());
  }
  void TearDown() override {
    // Null means that no rules are in force, which gives every principal every right. The rules
    // are global, so left installed they would decide calls in later tests.
    access_rules_install(nullptr);
    library_set_env_factory(nullptr);
    g_lib = nullptr;
    // lib_ is a member and outlives TearDown, so the handle table is emptied while the fake that
    // made its environments still exists.
    handle_table_reset();
    client_quota_reset();
    owners_reset();
    homes_reset();
    clock_use_system();
  }

  // Runs procedure `number` of the database program as `who`; its status.
  int call(const PeerIdentity& who, u_long number, ArgumentArea& area) {
    void* reply = dispatch_call_as(database_procedures(), number, &area, &who);
    EXPECT_NE(reply, nullptr) << "procedure " << number;
    return reply != nullptr ? *static_cast<int*>(reply) : -1;
  }
  // The cast is unchecked: Reply has to be the reply type that belongs to `number`. It is for
  // procedures whose reply carries more than a status, such as the id of a new handle.
  template <typename Reply>
  Reply* call_reply(const PeerIdentity& who, u_long number, ArgumentArea& area) {
    return static_cast<Reply*>(dispatch_call_as(database_procedures(), number, &area, &who));
  }

  // Making an environment takes no grant, as it names no home yet; a principal without any right
  // gets one too. The home is judged in env_open.
  int32_t env_create(const PeerIdentity& who) {
    ArgumentArea area{};
    auto* reply = call_reply<__env_create_reply>(who, DB_PROC_ENV_CREATE, area);
    EXPECT_EQ(reply->status, 0);
    return reply->env_id;
  }
  int env_open(const PeerIdentity& who, int32_t env_id, const char* home) {
    // The message holds a mutable char pointer, so the name is copied into a string that lives
    // until the call has returned. db_open and record_call do the same.
    std::string text = home;
    ArgumentArea area{};
    area.env_open = __env_open_msg{env_id, text.data(), KDB_CREATE, 0};
    return call(who, DB_PROC_ENV_OPEN, area);
  }
  int32_t db_create(const PeerIdentity& who, int32_t env_id) {
    ArgumentArea area{};
    // The environment's id is the second field here, while the other messages built by these
    // helpers start with the id.
    area.db_create = __db_create_msg{0, env_id};
    auto* reply = call_reply<__db_create_reply>(who, DB_PROC_DB_CREATE, area);
    EXPECT_EQ(reply->status, 0);
    return reply->db_id;
  }
  // The default asks for creation even for principals that may not create. That works for a
  // database that exists, as the test on creation shows in detail.
  int db_open(const PeerIdentity& who, int32_t db_id, const char* file, uint32_t flags = KDB_CREATE) {
    std::string name = file;
    std::string sub;
    ArgumentArea area{};
    area.db_open = __db_open_msg{db_id, name.data(), sub.data(), KDB_BTREE, flags, 0644};
    return call(who, DB_PROC_DB_OPEN, area);
  }
  // Unlike env_create, this hands the status to the caller, because some tests expect the call to
  // be refused. The returned id means something only when the status is 0; db_cursor follows the
  // same rule.
  int32_t txn_begin(const PeerIdentity& who, int32_t env_id, int* status) {
    ArgumentArea area{};
    area.txn_begin = __txn_begin_msg{env_id, 0, 0};
    auto* reply = call_reply<__txn_begin_reply>(who, DB_PROC_TXN_BEGIN, area);
    *status = reply->status;
    return reply->txn_id;
  }
  int32_t db_cursor(const PeerIdentity& who, int32_t db_id, int* status) {
    ArgumentArea area{};
    area.db_cursor = __db_cursor_msg{db_id, 0, 0};
    auto* reply = call_reply<__db_cursor_reply>(who, DB_PROC_DB_CURSOR, area);
    *status = reply->status;
    return reply->cursor_id;
  }
  // One fixed key and value serve all record calls, since the tests judge who may call and not
  // what is stored.
  int record_call(const PeerIdentity& who, u_long number, int32_t db_id) {
    std::string key = "k";
    std::string data = "v";
    ArgumentArea area{};
    if (number == DB_PROC_DB_GET) {
      area.db_get.db_id = db_id;
      area.db_get.key = {static_cast<u_int>(key.size()), key.data()};
    } else if (number == DB_PROC_DB_PUT) {
      area.db_put.db_id = db_id;
      area.db_put.key = {static_cast<u_int>(key.size()), key.data()};
      area.db_put.data = {static_cast<u_int>(data.size()), data.data()};
    } else if (number == DB_PROC_DB_DEL) {
      area.db_del.db_id = db_id;
      area.db_del.key = {static_cast<u_int>(key.size()), key.data()};
    } else {
      // Any number other than get, put or del ends up here with a stat message, so a further
      // procedure needs a branch of its own above.
      area.db_stat = __db_stat_msg{db_id, 0};
    }
    return call(who, number, area);
  }

  // A new fake for each test, so its list of calls starts empty; within a test the list keeps
  // growing, which is why tests compare it with a size taken earlier.
  test::FakeLibrary lib_;
};

// What each family of procedures does, on an environment of `home` and a
// database `file` opened in it as the caller.
enum class Op { kGet, kCursor, kStat, kPut, kDel, kCommit, kDbRemove, kDbRename, kEnvRemove, kFigures };

// The enumerator's value is the index into the names, so both lists must keep the same order and
// an addition goes in the same place in each.
const char* op_name(Op op) {
  constexpr const char* kNames[] = {"db_get",     "db_cursor", "db_stat",   "db_put",     "db_del",
                                    "txn_commit", "db_remove", "db_rename", "env_remove", "figures"};
  return kNames[static_cast<int>(op)];
}

// Each row makes its handles as the principal under test, so ownership can't be what refuses the
// call. The preparation must succeed; then the counters are noted, one call is made, and its
// status, library calls and refusals are compared with the row.
TEST_F(AccessPolicyTest, EachPrincipalIsAnsweredWithinItsRightsAndRefusedWithEaccesBeyondThem) {
  struct Case {
    const char* principal;
    const char* home;
    const char* file;
    Op op;
    int expected;  // 0: answered; EACCES: refused
  };
  // Opening the home is part of the preparation in every row, so "narrow" also shows that a grant
  // on one database is enough to open the environment around it.
  const Case cases[] = {
      // read: gets, cursors, stat.
      {"reader", "alpha", "t.db", Op::kGet, 0},
      {"reader", "alpha", "t.db", Op::kCursor, 0},
      {"reader", "alpha", "t.db", Op::kStat, 0},
      {"reader", "alpha", "t.db", Op::kPut, EACCES},
      {"reader", "alpha", "t.db", Op::kDel, EACCES},
      // A reader's transaction holds no writes (each needed write): it may
      // end the snapshot it read in.
      {"reader", "alpha", "t.db", Op::kCommit, 0},
      {"reader", "alpha", "t.db", Op::kDbRemove, EACCES},
      {"reader", "alpha", "t.db", Op::kEnvRemove, EACCES},
      // write: puts, deletes, transactions; still no administration.
      {"writer", "alpha", "t.db", Op::kGet, 0},
      {"writer", "alpha", "t.db", Op::kPut, 0},
      {"writer", "alpha", "t.db", Op::kDel, 0},
      {"writer", "alpha", "t.db", Op::kCommit, 0},
      {"writer", "alpha", "t.db", Op::kDbRename, EACCES},
      {"writer", "alpha", "t.db", Op::kEnvRemove, EACCES},
      {"writer", "alpha", "t.db", Op::kFigures, EACCES},
      // admin on a home implies write and read there, not the server's figures.
      {"owner", "alpha", "t.db", Op::kCursor, 0},
      {"owner", "alpha", "t.db", Op::kPut, 0},
      {"owner", "alpha", "t.db", Op::kDbRemove, 0},
      {"owner", "alpha", "t.db", Op::kDbRename, 0},
      {"owner", "alpha", "t.db", Op::kEnvRemove, 0},
      {"owner", "alpha", "t.db", Op::kFigures, EACCES},
      // A grant on one database: that database only, and transactions there.
      {"narrow", "alpha", "public.db", Op::kGet, 0},
      {"narrow", "alpha", "public.db", Op::kPut, 0},
      {"narrow", "alpha", "public.db", Op::kCommit, 0},
      {"narrow", "alpha", "public.db", Op::kDbRemove, EACCES},
      {"narrow", "alpha", "public.db", Op::kEnvRemove, EACCES},
      // admin on "*": everything, the server's figures too.
      {"root", "beta", "t.db", Op::kPut, 0},
      {"root", "beta", "t.db", Op::kEnvRemove, 0},
      {"root", "alpha", "t.db", Op::kFigures, 0},
      // Anonymous callers get what "anonymous" is granted.
      {"anonymous", "beta", "t.db", Op::kGet, 0},
      {"anonymous", "beta", "t.db", Op::kPut, EACCES},
      {"anonymous", "beta", "t.db", Op::kFigures, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.principal) + " " + c.home + "/" + c.file + " " + op_name(c.op));
    const PeerIdentity who = peer(c.principal);
    const int32_t env_id = env_create(who);
    ASSERT_EQ(env_open(who, env_id, c.home), 0);
    const int32_t db_id = db_create(who, env_id);
    // Remove and rename name their file in the message and work on a handle that has not been
    // opened, so the open is left out for these two.
    if (c.op != Op::kDbRemove && c.op != Op::kDbRename) {
      ASSERT_EQ(db_open(who, db_id, c.file), 0);
    }

    // A transaction is begun before the count: its commit is the call judged.
    int status = 0;
    int32_t txn_id = 0;
    if (c.op == Op::kCommit) {
      // Beginning must succeed for each principal with a commit row, the reader included, although
      // it holds no write.
      txn_id = txn_begin(who, env_id, &status);
      ASSERT_EQ(status, 0);
    }
    // Taken after the preparation, because opening the database and beginning a transaction may
    // reach the library too.
    const size_t library_calls = lib_.calls.size();
    // The row doesn't say which right is lacking, so the three refusal counters are summed and
    // only the change of the sum is compared.
    const uint64_t refusals = handle_figures().access_refusals_read + handle_figures().access_refusals_write +
                              handle_figures().access_refusals_admin;
    ArgumentArea area{};
    std::string file = c.file;
    std::string empty;
    std::string renamed = "renamed.db";
    std::string home = c.home;
    switch (c.op) {
      case Op::kGet: status = record_call(who, DB_PROC_DB_GET, db_id); break;
      case Op::kStat: status = record_call(who, DB_PROC_DB_STAT, db_id); break;
      case Op::kPut: status = record_call(who, DB_PROC_DB_PUT, db_id); break;
      case Op::kDel: status = record_call(who, DB_PROC_DB_DEL, db_id); break;
      case Op::kCursor: (void)db_cursor(who, db_id, &status); break;
      case Op::kCommit:
        area.txn_commit = __txn_commit_msg{txn_id, 0};
        status = call(who, DB_PROC_TXN_COMMIT, area);
        break;
      case Op::kDbRemove:
        area.db_remove = __db_remove_msg{db_id, file.data(), empty.data(), 0};
        status = call(who, DB_PROC_DB_REMOVE, area);
        break;
      case Op::kDbRename:
        area.db_rename = __db_rename_msg{db_id, file.data(), empty.data(), renamed.data(), 0};
        status = call(who, DB_PROC_DB_RENAME, area);
        break;
      case Op::kEnvRemove:
        area.env_remove = __env_remove_msg{env_id, home.data(), 0};
        status = call(who, DB_PROC_ENV_REMOVE, area);
        break;
      // The figures belong to the admin program and not the database program, so this goes to the
      // dispatcher directly with the other procedure table instead of through call().
      case Op::kFigures: {
        void* reply = dispatch_call_as(admin_procedures(), KESTRUNE_ADMIN_FIGURES, &area, &who);
        ASSERT_NE(reply, nullptr);
        status = static_cast<admin_figures_reply*>(reply)->status;
        break;
      }
    }
    EXPECT_EQ(status, c.expected);
    const uint64_t refused_now = handle_figures().access_refusals_read + handle_figures().access_refusals_write +
                                 handle_figures().access_refusals_admin;
    if (c.expected == EACCES) {
      EXPECT_EQ(lib_.calls.size(), library_calls) << "a refused call reaches no library call";
      // Exactly one more: a call that is checked in several places must still count as a single
      // refusal.
      EXPECT_EQ(refused_now, refusals + 1) << "and is counted";
    } else {
      EXPECT_EQ(refused_now, refusals);
    }
  }
  // The sum can't tell the kinds apart, so this looks at them singly: a reader's put counts under
  // write and its db_remove under admin. No row is refused for want of read, hence no check on
  // that counter.
  EXPECT_GT(handle_figures().access_refusals_admin, 0u);
  EXPECT_GT(handle_figures().access_refusals_write, 0u);
}

// Without admin, KDB_CREATE is taken out of the flags before the library sees them. An existing
// database then opens as usual; for a missing one the library says ENOENT, and the caller, having
// asked for creation, is told EACCES. A caller that did not ask for it gets the ENOENT unchanged.
TEST_F(AccessPolicyTest, CreatingADatabaseNeedsAdminAndEmptyingItWrite) {
  struct Case {
    const char* principal;
    uint32_t flags;
    bool exists;
    int expected;
    uint32_t library_flags;  // what reached the library; 0xffffffff: nothing did
  };
  constexpr uint32_t kNothing = 0xffffffffu;
  // CREATE with EXCL insists on a new database, so dropping the flag would turn it into a plain
  // open; it is refused before the library is called. TRUNCATE needs write: the reader is stopped
  // early, while the writer's flag goes through as it is.
  const Case cases[] = {
      {"reader", KDB_CREATE, true, 0, 0},        // always asking for CREATE still opens
      {"reader", KDB_CREATE, false, EACCES, 0},  // but makes nothing
      {"reader", 0, false, ENOENT, 0},           // without CREATE: as the library answers
      {"reader", KDB_CREATE | KDB_EXCL, true, EACCES, kNothing},
      {"reader", KDB_TRUNCATE, true, EACCES, kNothing},
      {"writer", KDB_TRUNCATE, true, 0, KDB_TRUNCATE},
      {"writer", KDB_CREATE, false, EACCES, 0},
      {"owner", KDB_CREATE | KDB_EXCL, false, 0, KDB_CREATE | KDB_EXCL},
      {"owner", KDB_CREATE, false, 0, KDB_CREATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.principal) + " flags " + std::to_string(c.flags));
    const PeerIdentity who = peer(c.principal);
    const int32_t env_id = env_create(who);
    ASSERT_EQ(env_open(who, env_id, "alpha"), 0);
    const int32_t db_id = db_create(who, env_id);
    // The fake keeps the opens of earlier rows, so the row is judged by what is added to this
    // count.
    const size_t opens = lib_.calls_of("db.open").size();
    // The fake's open succeeds unless told otherwise, so a missing database is played by a queued
    // ENOENT. The owner's rows with CREATE queue none, since there the library would make the
    // file. Rows that expect no library call all have `exists` set; a failure queued for them
    // would stay behind and hit the next row.
    if (!c.exists && (c.flags & KDB_CREATE) == 0) lib_.fail_next("db.open", ENOENT);
    if (!c.exists && (c.flags & KDB_CREATE) != 0 && std::string(c.principal) != "owner") {
      lib_.fail_next("db.open", ENOENT);
    }
    EXPECT_EQ(db_open(who, db_id, "new.db", c.flags), c.expected);
    const std::vector<test::FakeCall> seen = lib_.calls_of("db.open");
    if (c.library_flags == kNothing) {
      EXPECT_EQ(seen.size(), opens);
    } else {
      // Has to be an ASSERT: back() on an empty list is undefined, and on an unchanged one it
      // would show an earlier row's flags.
      ASSERT_EQ(seen.size(), opens + 1);
      EXPECT_EQ(seen.back().flags, c.library_flags);
    }
  }
}

// The answer for a home that is served but not granted must equal the one for a home that isn't
// served. EACCES would tell the caller that the home exists.
TEST_F(AccessPolicyTest, AHomeKeptFromThePrincipalAnswersAsAHomeTheServerDoesNotHave) {
  const PeerIdentity stranger = peer("stranger");  // no grant at all
  const PeerIdentity reader = peer("reader");
  const PeerIdentity anonymous = peer("anonymous");
  const int unknown = ERR_UNKNOWN_HOME;
  struct Case {
    const PeerIdentity* who;
    const char* home;
    int expected;
  };
  // The first row sets the measure with a home that was not registered; the last two show that the
  // same principals do get in where they hold a grant.
  const Case cases[] = {
      {&reader, "nowhere", unknown},  // what an unserved home answers
      {&stranger, "alpha", unknown},  {&stranger, "beta", unknown}, {&reader, "beta", unknown},
      {&anonymous, "alpha", unknown}, {&reader, "alpha", 0},        {&anonymous, "beta", 0},
  };
  for (const Case& c : cases) {
    const int32_t env_id = env_create(*c.who);
    EXPECT_EQ(env_open(*c.who, env_id, c.home), c.expected) << c.who->principal << " " << c.home;
  }
  EXPECT_TRUE(lib_.calls_of("env.open").empty()) << "the fake records no open; nothing else was called";
  // env_remove of a hidden home says no more than env_open does.
  const int32_t env_id = env_create(stranger);
  std::string home = "alpha";
  ArgumentArea area{};
  area.env_remove = __env_remove_msg{env_id, home.data(), 0};
  EXPECT_EQ(call(stranger, DB_PROC_ENV_REMOVE, area), unknown);
}

// A foreign id is answered like an id that was not given out, so a caller learns nothing by trying
// numbers.
TEST_F(AccessPolicyTest, HandlesAnswerOnlyTheirOwnerAndAnyOtherGetsUnknownId) {
  access_rules_install(nullptr);  // every right: only ownership decides
  const PeerIdentity alice = peer("alice");
  const PeerIdentity bob = peer("bob");
  // Both share the principal "anonymous", so the host has to be part of what makes an owner;
  // otherwise all anonymous callers would share their handles.
  const PeerIdentity host2 = peer("anonymous", "127.0.0.2");
  const PeerIdentity host3 = peer("anonymous", "127.0.0.3");
  // A certificate may carry any name, also the one a host's owner shows.
  const PeerIdentity impostor = peer("anonymous@127.0.0.2", "127.0.0.2");

  struct Pair {
    const PeerIdentity* owner;
    const PeerIdentity* other;
  };
  // The pairs cover two named principals, two anonymous hosts, a named principal against an
  // anonymous one, and an anonymous host against the certificate that imitates it.
  for (const Pair& p : {Pair{&alice, &bob}, Pair{&host2, &host3}, Pair{&alice, &host2}, Pair{&host2, &impostor}}) {
    SCOPED_TRACE(owner_key(*p.owner) + " against " + owner_key(*p.other));
    const int32_t env_id = env_create(*p.owner);
    ASSERT_EQ(env_open(*p.owner, env_id, "alpha"), 0);
    const int32_t db_id = db_create(*p.owner, env_id);
    ASSERT_EQ(db_open(*p.owner, db_id, "t.db"), 0);
    int status = 0;
    const int32_t txn_id = txn_begin(*p.owner, env_id, &status);
    ASSERT_EQ(status, 0);
    const int32_t cursor_id = db_cursor(*p.owner, db_id, &status);
    ASSERT_EQ(status, 0);
    const size_t library_calls = lib_.calls.size();
    // Counted once the owner has its environment, database, transaction and cursor. Commit, abort
    // and the closes below would lower it if one of them got through.
    const unsigned long live = handle_count();

    // Every way of using, ending or learning of a handle, by the other.
    ArgumentArea area{};
    EXPECT_EQ(record_call(*p.other, DB_PROC_DB_GET, db_id), ERR_UNKNOWN_ID);
    EXPECT_EQ(record_call(*p.other, DB_PROC_DB_PUT, db_id), ERR_UNKNOWN_ID);
    EXPECT_EQ(record_call(*p.other, DB_PROC_DB_STAT, db_id), ERR_UNKNOWN_ID);
    (void)db_cursor(*p.other, db_id, &status);
    EXPECT_EQ(status, ERR_UNKNOWN_ID);
    (void)txn_begin(*p.other, env_id, &status);
    EXPECT_EQ(status, ERR_UNKNOWN_ID);
    area.txn_commit = __txn_commit_msg{txn_id, 0};
    EXPECT_EQ(call(*p.other, DB_PROC_TXN_COMMIT, area), ERR_UNKNOWN_ID);
    area.txn_abort = __txn_abort_msg{txn_id};
    EXPECT_EQ(call(*p.other, DB_PROC_TXN_ABORT, area), ERR_UNKNOWN_ID);
    area.dbc_close = __dbc_close_msg{cursor_id};
    EXPECT_EQ(call(*p.other, DB_PROC_DBC_CLOSE, area), ERR_UNKNOWN_ID);
    area.db_close = __db_close_msg{db_id, 0};
    EXPECT_EQ(call(*p.other, DB_PROC_DB_CLOSE, area), ERR_UNKNOWN_ID);
    area.env_close = __env_close_msg{env_id, 0};
    EXPECT_EQ(call(*p.other, DB_PROC_ENV_CLOSE, area), ERR_UNKNOWN_ID);
    EXPECT_EQ(handle_count(), live) << "nothing of the owner's ended";
    EXPECT_EQ(lib_.calls.size(), library_calls) << "nothing reached the library";
    // The other's own environment works, and a join of the owner's cursor
    // into the other's database finds nothing either.
    const int32_t other_env = env_create(*p.other);
    ASSERT_EQ(env_open(*p.other, other_env, "alpha"), 0);
    // The join must get past the check on its own database, so the other peer needs one that is
    // really its own; then the listed cursor is what remains to be refused.
    const int32_t other_db = db_create(*p.other, other_env);
    ASSERT_EQ(db_open(*p.other, other_db, "t.db"), 0);
    int32_t listed = cursor_id;
    cursor_list_element element{};
    // The cursor's id travels as the raw bytes of an int32_t, so the length is that of the integer
    // and the pointer leads to a local that outlives the call.
    element.id_bytes.id_bytes_len = sizeof listed;
    element.id_bytes.id_bytes_val = reinterpret_cast<char*>(&listed);
    area.db_join = __db_join_msg{other_db, &element, 0};
    EXPECT_EQ(call(*p.other, DB_PROC_DB_JOIN, area), ERR_UNKNOWN_ID);
    // The list spans all pairs so far, so no join of an earlier pair reached the library either.
    EXPECT_TRUE(lib_.calls_of("db.join").empty());

    // The owner, on any of its connections, still has them all.
    EXPECT_EQ(record_call(*p.owner, DB_PROC_DB_GET, db_id), 0);
    area.txn_commit = __txn_commit_msg{txn_id, 0};
    EXPECT_EQ(call(*p.owner, DB_PROC_TXN_COMMIT, area), 0);
    area.env_close = __env_close_msg{env_id, 0};
    EXPECT_EQ(call(*p.owner, DB_PROC_ENV_CLOSE, area), 0);
  }
}

// Two ways to be free of the rules: a call with no peer at all, and a server with no rules
// installed. The principal used has no grant, so under the installed rules it could not open
// "alpha".
TEST_F(AccessPolicyTest, CallsOfNoPeerAndServersWithoutAnAccessFileBehaveAsBefore) {
  const PeerIdentity stranger = peer("stranger");
  const int32_t env_id = env_create(stranger);
  // No peer: every handle and every right, whoever made them.
  ArgumentArea area{};
  std::string home = "alpha";
  area.env_open = __env_open_msg{env_id, home.data(), 0, 0};
  // call() takes the peer by reference and can't express its absence, so the dispatcher is called
  // directly with null. The environment was made by `stranger`, which shows that ownership is
  // passed over as well.
  auto* opened = static_cast<int*>(dispatch_call_as(database_procedures(), DB_PROC_ENV_OPEN, &area, nullptr));
  EXPECT_EQ(*opened, 0);
  // No access file: a principal with no grant has every right.
  access_rules_install(nullptr);
  const int32_t other_env = env_create(stranger);
  EXPECT_EQ(env_open(stranger, other_env, "alpha"), 0);
  const int32_t db_id = db_create(stranger, other_env);
  EXPECT_EQ(db_open(stranger, db_id, "t.db"), 0);
  EXPECT_EQ(record_call(stranger, DB_PROC_DB_PUT, db_id), 0);
  // Needs admin where rules apply, as the put before it needs write, so together with the open the
  // three levels of right are covered.
  area.env_remove = __env_remove_msg{other_env, home.data(), 0};
  EXPECT_EQ(call(stranger, DB_PROC_ENV_REMOVE, area), 0);
}

// Causes a known number of refusals of several kinds and then reads the report as root. The
// expected counts are exact, so a call added here that is refused has to be added to the table at
// the end too.
TEST_F(AccessPolicyTest, PrincipalsListsOwnersAndCountsRefusalsByReason) {
  const PeerIdentity reader = peer("reader");
  const PeerIdentity root = peer("root");
  // Sets the counters to zero, since refusals left from earlier tests would break the exact
  // comparison below.
  server_figures_reset();
  // The arguments are the peer before and the peer after: null first means a connection that has
  // just got its peer. The last line of the test passes them the other way round to end it.
  owners_peer_changed(nullptr, &reader);  // one connection of reader's
  const int32_t env_id = env_create(reader);
  ASSERT_EQ(env_open(reader, env_id, "alpha"), 0);
  const int32_t db_id = db_create(reader, env_id);
  ASSERT_EQ(db_open(reader, db_id, "t.db"), 0);
  EXPECT_EQ(record_call(reader, DB_PROC_DB_PUT, db_id), EACCES);
  EXPECT_EQ(record_call(reader, DB_PROC_DB_DEL, db_id), EACCES);
  // These reasons arise below the dispatcher, on the connection, so they are reported directly
  // instead of being provoked by a call.
  note_peer_refusal(reader, PeerRefusal::kTlsRequired);
  note_peer_refusal(reader, PeerRefusal::kInjectedBytes);
  note_peer_refusal(reader, PeerRefusal::kInjectedBytes);

  ArgumentArea area{};
  auto* refused = static_cast<admin_principals_reply*>(
      dispatch_call_as(admin_procedures(), KESTRUNE_ADMIN_PRINCIPALS, &area, &reader));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, EACCES) << "only admin on \"*\" sees the principals";
  // The refusal must come with an empty list, so that no owner's name reaches a caller without the
  // right.
  EXPECT_EQ(refused->owners.owners_len, 0u);

  auto* reply = static_cast<admin_principals_reply*>(
      dispatch_call_as(admin_procedures(), KESTRUNE_ADMIN_PRINCIPALS, &area, &root));
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->status, 0);
  ASSERT_EQ(reply->owners_total, 1u) << "root holds nothing and is not listed";
  ASSERT_EQ(reply->owners.owners_len, 1u);
  EXPECT_STREQ(reply->owners.owners_val[0].name, "reader");
  EXPECT_EQ(reply->owners.owners_val[0].connections, 1u);
  // The environment and the database; the two refused record calls made no handle.
  EXPECT_EQ(reply->owners.owners_val[0].handles, 2u);
  // Keyed by reason, so the order of the reply doesn't matter. Comparing whole maps also checks
  // the set of reasons: those with count 0 must be listed, and a new one needs an entry in
  // `expected`.
  std::map<std::string, uint64_t> counts;
  for (u_int i = 0; i < reply->refusals.refusals_len; ++i) {
    counts[reply->refusals.refusals_val[i].reason] = reply->refusals.refusals_val[i].count;
  }
  // The put and the delete make two for "right:write", reader's principals call makes one for
  // "right:admin", and the three noted refusals give one "tls-required" and two "injected-bytes".
  const std::map<std::string, uint64_t> expected = {
      {"right:read", 0},        {"right:write", 2},    {"right:admin", 1},      {"quota", 0},
      {"plain-remote", 0},      {"tls-required", 1},   {"handshake-failed", 0}, {"bad-certificate", 0},
      {"handshake-timeout", 0}, {"injected-bytes", 2},
  };
  EXPECT_EQ(counts, expected) << "the refused principals call itself counts as an admin refusal";
  owners_peer_changed(&reader, nullptr);
}

}  // namespace
}  // namespace kestrune
