// Hot backups of a live server's home, restored and served again.
#include <kestrune/backup.h>
#include <kestrune/client.h>
#include <kestrune/store.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "admin_records.h"
#include "remote_session.h"
#include "run_program.h"
#include "runtime_leaks.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// Takes backups of a home served by a real server process, restores them and compares what comes
// back. The fixture starts the server on home alpha, and tests write to it through RemoteSession.
// A backup is then taken by the command-line program, by backup_take, or chunk by chunk through
// AdminClient, which speaks the administration protocol directly. Restored homes are read either
// in this process by records_in_home or by a second server, for which start_server first stops the
// running one. Directory listings before and after show whether partial or staging files were
// left.
ProgramResult cli(const std::vector<std::string>& args) { return run_program(KESTRUNE_DB_CLI, args); }

// Splits the output of ls at each newline. The -A option shows hidden names too, so a leftover
// that starts with a dot is caught, and leaves out "." and "..". Because ls sorts, callers can
// compare against a list written in order.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  ProgramResult r = run_program("/bin/ls", {"-A", dir});
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    names.push_back(r.out.substr(start, nl - start));
  }
  return names;
}

// The stream is a temporary, flushed and closed at the end of the statement, so the file is
// complete when this returns. An existing file is truncated first, which lets one path serve for
// several contents.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every record of `file` in the embedded home at dir, key -> value.
std::map<std::string, std::string> records_in_home(const std::string& dir, const std::string& file) {
  std::map<std::string, std::string> records;
  Environment* env = nullptr;
  EXPECT_EQ(db_env_create(&env, 0), 0);
  // Opened without KDB_CREATE, as is the database below, so that something missing from a backup
  // shows up as a failed open and not as a new, empty home.
  int rc = env->open(dir.c_str(), 0, 0);
  EXPECT_EQ(rc, 0) << db_strerror(rc);
  Database* db = nullptr;
  if (rc == 0 && db_create(&db, env, 0) == 0) {
    rc = db->open(file.c_str(), nullptr, KDB_BTREE, 0, 0);
    EXPECT_EQ(rc, 0) << db_strerror(rc);
    Cursor* c = nullptr;
    if (rc == 0 && db->cursor(nullptr, &c, 0) == 0) {
      Datum k{}, v{};
      // On a new cursor KDB_NEXT gives the first record. Any nonzero result ends the loop, the end
      // of the data included.
      while (c->get(&k, &v, KDB_NEXT) == 0) {
        // Copied by pointer and length, so zero bytes survive and the map does not refer to the
        // cursor's memory after it is closed.
        records[std::string(static_cast<char*>(k.data), k.size)] = std::string(static_cast<char*>(v.data), v.size);
      }
      c->close();
    }
    db->close(0);
  }
  // Reached on a failed open as well, since the handle exists from its creation on. Cursor and
  // database are closed before it, innermost first.
  env->close(0);
  return records;
}

// One call of the administration program on a connection of its own.
class AdminClient {
 public:
  // Waits at most ten seconds for the connection. On failure client_ stays null, so a test must
  // check ok() before its first call.
  AdminClient() {
    timeval tv{10, 0};
    RuntimeLeaksIgnored runtime_leaks;  // the runtime's own blocks, as in the client library
    client_ = clnt_create_timed("localhost", KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, "tcp", &tv);
  }
  ~AdminClient() {
    if (client_ != nullptr) clnt_destroy(client_);
  }
  bool ok() const { return client_ != nullptr; }

  admin_backup_begin_reply begin(const std::string& home) {
    // The generated argument struct has a plain char*, but encoding only reads the string, so the
    // cast does not lead to a write.
    admin_backup_begin_args args{const_cast<char*>(home.c_str())};
    admin_backup_begin_reply reply{};
    EXPECT_EQ(call(KESTRUNE_ADMIN_BACKUP_BEGIN, reinterpret_cast<xdrproc_t>(xdr_admin_backup_begin_args), &args,
                   reinterpret_cast<xdrproc_t>(xdr_admin_backup_begin_reply), &reply),
              RPC_SUCCESS);
    return reply;
  }
  // The chunk's status, state and bytes.
  int chunk(uint32_t session, uint64_t offset, admin_backup_state* state, std::string* bytes, uint32_t max = 0) {
    admin_backup_chunk_args args{session, offset, max};
    // Must start zeroed: XDR decoding allocates the data buffer itself only when the pointer is
    // null.
    admin_backup_chunk_reply reply{};
    EXPECT_EQ(call(KESTRUNE_ADMIN_BACKUP_CHUNK, reinterpret_cast<xdrproc_t>(xdr_admin_backup_chunk_args), &args,
                   reinterpret_cast<xdrproc_t>(xdr_admin_backup_chunk_reply), &reply),
              RPC_SUCCESS);
    *state = reply.state;
    // Bytes and status are taken out before clnt_freeres releases the decoded buffer. An empty
    // chunk can have a null pointer, for which "" with length 0 stands in.
    bytes->assign(reply.data.data_val != nullptr ? reply.data.data_val : "", reply.data.data_len);
    const int status = reply.status;
    clnt_freeres(client_, reinterpret_cast<xdrproc_t>(xdr_admin_backup_chunk_reply), reinterpret_cast<char*>(&reply));
    return status;
  }
  int end(uint32_t session) {
    admin_backup_end_args args{session};
    int status = 0;
    EXPECT_EQ(call(KESTRUNE_ADMIN_BACKUP_END, reinterpret_cast<xdrproc_t>(xdr_admin_backup_end_args), &args,
                   reinterpret_cast<xdrproc_t>(xdr_int), &status),
              RPC_SUCCESS);
    return status;
  }
  // Reads the session to its end; its status, and the bytes in *payload.
  int drain(uint32_t session, std::string* payload) {
    for (int i = 0; i < 100000; ++i) {
      admin_backup_state state;
      std::string bytes;
      const int status = chunk(session, payload->size(), &state, &bytes);
      if (status != 0) return status;
      // Appended before the state is looked at, so that bytes arriving with the final reply are
      // kept.
      payload->append(bytes);
      if (state == BACKUP_DONE) return 0;
      // The copy has nothing ready yet; the short pause keeps this from spinning on calls to the
      // server.
      if (state == BACKUP_WAIT) std::this_thread::sleep_for(1ms);
    }
    return -1;
  }

 private:
  // The result tells only whether the call itself went through, within 30 seconds. The server's
  // own answer is in the reply, so callers check the two separately.
  clnt_stat call(u_long proc, xdrproc_t args_codec, void* args, xdrproc_t reply_codec, void* reply) {
    timeval tv{30, 0};
    return clnt_call(client_, proc, args_codec, static_cast<caddr_t>(args), reply_codec, static_cast<caddr_t>(reply),
                     tv);
  }
  CLIENT* client_ = nullptr;
};

class BackupTest : public testing::Test {
 protected:
  void SetUp() override { start_server(dir_.sub("alpha", true)); }

  void start_server(const std::string& home) {
    // Without this the new server would be started while the old one still ran, because the
    // assignment destroys the old object only after the new one has been constructed.
    server_.reset();
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", home});
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
  }

  // Fills `file` of home alpha with `count` records of `size` bytes each.
  void fill(const std::string& file, int count, size_t size) {
    RemoteSession s("alpha", file);
    ASSERT_EQ(s.status(), 0);
    for (int i = 0; i < count; ++i) {
      char key[32];
      // Zero padding makes key order the same as number order. Values are one repeated letter,
      // cycling through the alphabet: record 27 is "fill-00000027" with a value of all 'b'.
      std::snprintf(key, sizeof key, "fill-%08d", i);
      ASSERT_EQ(s.put(key, std::string(size, static_cast<char>('a' + i % 26))), 0);
    }
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the server is gone before the directory it
  // works in is cleaned up.
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(BackupTest, QuietHomeRestoresToAHomeWhoseDumpIsTheSame) {
  {
    RemoteSession s("alpha", "people.db");
    ASSERT_EQ(s.status(), 0);
    // Lengths run from 2 to 301 bytes, and each value ends in a newline and a control byte, so the
    // dumps compared below also cover bytes that are not printable text.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(s.put("person-" + std::to_string(i), std::string(i, 'x') + "\n\1"), 0);
    RemoteSession t("alpha", "other.db");
    ASSERT_EQ(t.put("only", "one"), 0);
  }
  const ProgramResult source = cli({"--home", "alpha", "--db", "people.db", "dump"});
  ASSERT_EQ(source.status, 0) << source.err;
  const std::string file = dir_.sub("alpha.backup");
  const ProgramResult backup = cli({"--home", "alpha", "backup", file});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.out.find("backup of home 'alpha'"), std::string::npos) << backup.out;
  EXPECT_EQ(entries_of(dir_.path()), (std::vector<std::string>{"alpha", "alpha.backup"})) << "no partial file left";

  // The last path component stays "alpha", so the second server offers the copy under the same
  // home name. The parent directory is made for this restore alone, so anything left beside the
  // target shows in its listing.
  const std::string restored = dir_.sub("restored", true) + "/alpha";
  const ProgramResult restore = cli({"restore", file, restored});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(entries_of(restored), (std::vector<std::string>{"data.mdb"}));
  EXPECT_EQ(entries_of(dir_.sub("restored")), (std::vector<std::string>{"alpha"})) << "no staging left";

  // The first server is stopped here, so the answers from now on can come only from the restored
  // files.
  start_server(restored);
  const ProgramResult copy = cli({"--home", "alpha", "--db", "people.db", "dump"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.out, source.out);
  const ProgramResult other = cli({"--home", "alpha", "--db", "other.db", "get", "only"});
  EXPECT_EQ(other.out, "one\n");
}

// A home a server has open (a client has it open there) is never restored over, --force or not: the
// server would go on serving the replaced file and lose what it
// acknowledged after. Once the server has stopped, the same restore works.
TEST_F(BackupTest, RestoreRefusesAHomeThatAServerHasOpen) {
  fill("f.db", 3, 10);
  const std::string file = dir_.sub("alpha.backup");
  ASSERT_EQ(cli({"--home", "alpha", "backup", file}).status, 0);
  // A client keeps the home open in the server.
  auto s = std::make_unique<RemoteSession>("alpha", "f.db");
  ASSERT_EQ(s->put("after", "backup"), 0);
  const std::string home = dir_.sub("alpha");
  const std::vector<std::string> before = entries_of(home);
  for (bool force : {false, true}) {
    std::vector<std::string> args{"restore", file, home};
    // Puts the option right after the subcommand, giving restore --force FILE HOME.
    if (force) args.insert(args.begin() + 1, "--force");
    const ProgramResult r = cli(args);
    EXPECT_EQ(r.status, 1) << "force " << force;
    EXPECT_NE(r.err.find("is open in another process"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(entries_of(home), before);
  }
  // This record was written after the backup was taken, so it would be gone if either attempt had
  // replaced the home.
  EXPECT_EQ(cli({"--home", "alpha", "--db", "f.db", "get", "after"}).out, "backup\n") << "the home is untouched";

  // The client closes its session while the server still runs; only then is the server stopped,
  // which releases the home for the restore.
  s.reset();
  server_.reset();
  const ProgramResult r = cli({"restore", "--force", file, home});
  ASSERT_EQ(r.status, 0) << r.err;
  start_server(home);
  EXPECT_NE(cli({"--home", "alpha", "--db", "f.db", "get", "after"}).status, 0) << "the backup's state is served";
}

// Transactions of kRecords records each commit one after another while the
// backup runs. Every transaction acknowledged before the backup began must
// be in it, and every later one wholly in it or wholly absent.
TEST_F(BackupTest, BackupDuringCommitsIsOneSnapshot) {
  constexpr int kRecords = 5;
  fill("ballast.db", 400, 32 * 1024);  // enough that the copy takes many chunks
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::atomic<int> writer_status{0};
  // The writer reports errors through writer_status instead of asserting, because a fatal
  // assertion would only return from the lambda. The main thread checks the status after the join.
  std::thread writer([&] {
    RemoteSession s("alpha", "txns.db");
    if (s.status() != 0) {
      writer_status = s.status();
      return;
    }
    for (int n = 1; !stop; ++n) {
      Transaction* txn = nullptr;
      int rc = txn_begin(s.env(), nullptr, &txn, 0);
      for (int i = 0; rc == 0 && i < kRecords; ++i) {
        rc = s.put("t" + std::to_string(n) + "-" + std::to_string(i), std::to_string(n), txn);
      }
      // The comma expression aborts the transaction yet yields the earlier error, so writer_status
      // gets the cause and not the abort's result.
      rc = rc == 0 ? txn_commit(txn, 0) : (txn_abort(txn), rc);
      if (rc != 0) {
        writer_status = rc;
        return;
      }
      // Set only after the commit has returned, so every number up to this one belongs to a
      // committed transaction.
      acknowledged = n;
    }
  });
  while (acknowledged < 20) std::this_thread::sleep_for(1ms);
  // Read before the backup starts, which makes it the lower bound for the newest transaction the
  // snapshot must hold.
  const int before = acknowledged.load();
  const std::string file = dir_.sub("snap.backup");
  std::string detail;
  BackupHeader header;
  const int rc = backup_take(nullptr, "alpha", file.c_str(), BackupOptions(), &header, &detail);
  const int after = acknowledged.load();
  // The writer is stopped and joined ahead of the first ASSERT. A fatal failure returns from the
  // test, and destroying a thread that is still joinable terminates the process.
  stop = true;
  writer.join();
  ASSERT_EQ(rc, 0) << detail;
  ASSERT_EQ(writer_status.load(), 0) << client_strerror(writer_status.load());
  EXPECT_GT(after, before) << "the writer went on committing during the backup";

  const std::string restored = dir_.sub("restored");
  ASSERT_EQ(backup_restore(file.c_str(), restored.c_str(), false, nullptr, &detail), 0) << detail;
  // Counts records per transaction number. Key "t7-3" must carry the value "7", so the part before
  // the dash can be checked against the value.
  std::map<int, int> records_of;
  for (const auto& [key, value] : records_in_home(restored, "txns.db")) {
    const int n = std::stoi(value);
    EXPECT_EQ(key.substr(0, key.find('-')), "t" + value) << key;
    ++records_of[n];
  }
  int newest = 0;
  for (const auto& [n, count] : records_of) {
    EXPECT_EQ(count, kRecords) << "transaction " << n << " is in the backup only in part";
    newest = std::max(newest, n);
  }
  EXPECT_GE(newest, before);
  // Transactions commit one after another, so a snapshot holding number n must hold all before it.
  // If before is 20 and newest is 23, then 1 to 23 must each be there with five records.
  for (int n = 1; n <= newest; ++n) EXPECT_EQ(records_of.count(n), 1u) << "transaction " << n << " missing";
  EXPECT_EQ(records_in_home(restored, "ballast.db").size(), 400u);
}

TEST_F(BackupTest, UnknownHomeIsRefusedAndWritesNothing) {
  const std::string file = dir_.sub("none.backup");
  std::string detail;
  EXPECT_EQ(backup_take(nullptr, "nosuch", file.c_str(), BackupOptions(), nullptr, &detail), KDB_SERVER_UNKNOWN_HOME);
  const ProgramResult r = cli({"--home", "../alpha", "backup", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kestrune_db: backup: home '../alpha'"), std::string::npos) << r.err;
  EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{"alpha"});
}

// While a backup waits for its client (the copy thread blocked on a full
// pipe), the server answers everyone else; the protocol's limits hold.
TEST_F(BackupTest, ServerKeepsServingDuringABackupAndKeepsItsLimits) {
  fill("ballast.db", 200, 32 * 1024);
  AdminClient admin;
  ASSERT_TRUE(admin.ok());
  const admin_backup_begin_reply first = admin.begin("alpha");
  ASSERT_EQ(first.status, 0);
  // The values alone take 200 * 32 KiB = 6,553,600 bytes; the size announced must be larger, as
  // keys and page overhead come on top.
  EXPECT_GT(first.data_bytes, 200u * 32 * 1024);
  admin_backup_state state;
  std::string bytes;
  // Takes just the first 4096 bytes and then stops reading, which leaves the session open and its
  // copy waiting during the calls below. The bytes are kept so that drain() can go on from there.
  ASSERT_EQ(admin.chunk(first.session, 0, &state, &bytes, 4096), 0);
  std::string payload = bytes;
  {
    RemoteSession s("alpha", "live.db");
    ASSERT_EQ(s.status(), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(s.put("k" + std::to_string(i), "v"), 0);
    std::string value;
    ASSERT_EQ(s.get("k7", &value), 0);
    EXPECT_EQ(value, "v");
  }
  const admin_backup_begin_reply second = admin.begin("alpha");
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(admin.begin("alpha").status, EBUSY) << "a third backup at once";
  EXPECT_EQ(admin.begin("nosuch").status, KDB_SERVER_UNKNOWN_HOME);
  // The refused call must not disturb the session: drain() later continues it from the correct
  // offset.
  EXPECT_EQ(admin.chunk(first.session, payload.size() + 1, &state, &bytes), EINVAL) << "an offset ahead";
  EXPECT_EQ(admin.chunk(first.session + 12345, 0, &state, &bytes), KDB_SERVER_UNKNOWN_ID);
  EXPECT_EQ(admin.end(second.session), 0);
  // The first end removed the session, so ending it twice is reported as an unknown id.
  EXPECT_EQ(admin.end(second.session), KDB_SERVER_UNKNOWN_ID);
  ASSERT_EQ(admin.drain(first.session, &payload), 0);
  // The reply that said BACKUP_DONE also closed the session on the server, so a fully read backup
  // needs no end call.
  EXPECT_EQ(admin.chunk(first.session, payload.size(), &state, &bytes), KDB_SERVER_UNKNOWN_ID) << "done ends it";

  // The payload is a data file the library opens.
  const std::string home = dir_.sub("raw", true);
  // The chunks carry the bare data file, without the header a backup file has, so they can be
  // stored directly as data.mdb.
  write_file(home + "/data.mdb", payload);
  EXPECT_EQ(records_in_home(home, "ballast.db").size(), 200u);
  // A slot freed by the ended sessions is free again.
  const admin_backup_begin_reply third = admin.begin("alpha");
  EXPECT_EQ(third.status, 0);
}

TEST_F(BackupTest, ShutdownEndsABackupThatWaitsForItsClient) {
  fill("ballast.db", 200, 32 * 1024);
  AdminClient admin;
  ASSERT_TRUE(admin.ok());
  ASSERT_EQ(admin.begin("alpha").status, 0);
  std::this_thread::sleep_for(100ms);  // the copy fills the pipe and waits
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  // No chunk was ever read, so a clean exit in time shows that shutdown can stop a copy thread
  // that would otherwise wait for its client forever.
  EXPECT_EQ(server_->wait_exit(10s), std::optional<int>(0)) << server_->err();
}

// One way to spoil a backup file: apply makes the damaged bytes from a good file, and message is a
// piece of the error the restore must print.
struct Damage {
  const char* label;
  std::string (*apply)(const std::string& good);
  const char* message;
};

// Changes a single bit of the byte at the given offset, which must lie inside the string. The
// string is passed by value, so the caller's good copy stays intact.
std::string flip(std::string b, size_t at) {
  b[at] = static_cast<char>(b[at] ^ 0x10);
  return b;
}

// The fixed offsets depend on the header's layout and on the home name "alpha": 49 must fall in
// the name, and a cut at 50 must leave part of it off. The version case expects 17 because flip()
// turns a version byte of 1 into 1 ^ 0x10. A change to the layout, version or name means adjusting
// these rows.
const Damage kDamages[] = {
    {"cut at header", [](const std::string& g) { return g.substr(0, 20); }, "cut off inside its header"},
    {"cut inside the name", [](const std::string& g) { return g.substr(0, 50); }, "cut off inside its header"},
    {"cut in payload", [](const std::string& g) { return g.substr(0, g.size() / 2); }, "cut off: "},
    {"one payload byte flipped", [](const std::string& g) { return flip(g, g.size() / 2); }, "checksum differs"},
    {"one name byte flipped", [](const std::string& g) { return flip(g, 49); }, "damaged header"},
    {"bytes past the end", [](const std::string& g) { return g + "x"; }, "more than the"},
    {"wrong magic", [](const std::string& g) { return flip(g, 0); }, "not a kestrune backup file"},
    {"wrong version", [](const std::string& g) { return flip(g, 8); }, "format version 17"},
    {"empty file", [](const std::string&) { return std::string(); }, "not a kestrune backup file"},
};

TEST_F(BackupTest, DamagedBackupsAreRefusedAndLeaveTheTargetAlone) {
  fill("ballast.db", 50, 1024);
  const std::string good_file = dir_.sub("good.backup");
  std::string detail;
  ASSERT_EQ(backup_take(nullptr, "alpha", good_file.c_str(), BackupOptions(), nullptr, &detail), 0) << detail;
  const std::string good = read_file(good_file);
  // Two of the damages strike the middle of the file and mean the payload. Above 4096 bytes the
  // middle lies past offset 2048, well clear of the header fields touched by the other rows.
  ASSERT_GT(good.size(), 4096u);
  const std::string parent = dir_.sub("targets", true);
  const std::string bad_file = dir_.sub("bad.backup");
  for (const Damage& d : kDamages) {
    write_file(bad_file, d.apply(good));
    // The target does not exist beforehand, so after a refusal its parent must be empty. Each case
    // starts from that same state.
    const ProgramResult r = cli({"restore", bad_file, parent + "/home"});
    EXPECT_EQ(r.status, 1) << d.label;
    EXPECT_NE(r.err.find(d.message), std::string::npos) << d.label << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << d.label << ": " << r.err;
    EXPECT_TRUE(entries_of(parent).empty()) << d.label << ": the target or a staging directory was left";
  }

  // A home that holds data is replaced only when asked to.
  const std::string home = dir_.sub("targets/home", true);
  write_file(home + "/data.mdb", "old");
  write_file(home + "/lock.mdb", "old");
  ProgramResult r = cli({"restore", good_file, home});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not empty"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(home + "/data.mdb"), "old");
  r = cli({"restore", "--force", good_file, home});
  ASSERT_EQ(r.status, 0) << r.err;
  // The old lock.mdb must go along with the old data; it belonged to the home that was replaced.
  EXPECT_EQ(entries_of(home), std::vector<std::string>{"data.mdb"});
  EXPECT_EQ(records_in_home(home, "ballast.db").size(), 50u);
  EXPECT_EQ(entries_of(parent), std::vector<std::string>{"home"});
}

}  // namespace
}  // namespace kestrune::test
