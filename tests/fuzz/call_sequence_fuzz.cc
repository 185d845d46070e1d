// Fuzz target: the input is a sequence of calls of the 38 procedures, made
// in process through the procedure table that the dispatcher uses, on the
// real store, in homes registered as the server registers them. Ids come
// from what earlier calls of the sequence made (live, ended, or of another
// kind) or are made up; argument values come from tables of edge cases.
// The timeout sweep runs after every call as the dispatcher runs it, on a
// test clock that the sequence moves, so that handles expire mid-sequence.
// Commit groups are on, as in the server, and each move of the clock ends
// a turn and so the group of the commits made since the last one.
// After every call the handle table must be consistent, and after every
// environment open no home's files may be open twice; at the end of the
// input everything is closed through the procedures, the table must be
// empty, and the homes are wiped, so that inputs are independent.
#include <kestrune/internal/commit_groups.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_homes.h"
#include "handle_table_check.h"
#include "handles/handle_table.h"
#include "handles/timeout_sweep.h"
#include "platform/clock.h"
#include "sequence_input.h"
#include "server/procedure_table.h"

namespace kestrune::fuzz {
namespace {

constexpr int64_t kStart = 1'700'000'000;
constexpr int kMaxCalls = 256;

// KESTRUNE_FUZZ_TRACE in the environment prints every call and its status.
const bool g_trace = std::getenv("KESTRUNE_FUZZ_TRACE") != nullptr;

// Edge values for sizes, offsets, lengths and settings.
constexpr uint32_t kNumbers[] = {0,   1,   2,    3,    4,     5,     7,       8,           15,          16,
                                 255, 256, 506,  507,  508,   509,   511,     512,         513,         1024,
                                 4096, 65535, 65536, 1u << 30, (1u << 30) + 1, 0x7fffffff, 0x80000000, 0xfffffffe,
                                 0xffffffff};
constexpr uint32_t kRecordFlags[] = {0,
                                     KDB_DBT_USERMEM,
                                     KDB_DBT_MALLOC,
                                     KDB_DBT_PARTIAL,
                                     KDB_DBT_MALLOC | KDB_DBT_PARTIAL,
                                     KDB_DBT_USERMEM | KDB_DBT_PARTIAL,
                                     KDB_DBT_USERMEM | KDB_DBT_MALLOC,
                                     0x8,
                                     0xffffffff};
constexpr uint32_t kEnvOpenFlags[] = {
    KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC,
    KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN | KDB_RECOVER | KDB_THREAD | KDB_FAILCHK,
    KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC | KDB_RECOVER,
    KDB_CREATE,
    0,
    KDB_INIT_TXN,
    0xffffffff};
constexpr uint32_t kDbOpenFlags[] = {KDB_CREATE, KDB_CREATE | KDB_AUTO_COMMIT, 0, KDB_RDONLY, KDB_CREATE | KDB_EXCL,
                                     KDB_CREATE | KDB_TRUNCATE, KDB_TRUNCATE, KDB_EXCL, KDB_CREATE | KDB_RDONLY,
                                     KDB_CREATE | KDB_THREAD, 0xffffffff};
constexpr int kTypes[] = {KDB_BTREE, KDB_HASH, KDB_RECNO, KDB_QUEUE, KDB_UNKNOWN, 0, 6, -1};
constexpr uint32_t kDbFlags[] = {0, KDB_DUP, KDB_DUPSORT, KDB_RENUMBER, KDB_DUP | KDB_DUPSORT, 0x8, 0xffffffff};
constexpr uint32_t kTxnFlags[] = {0, KDB_TXN_SYNC, KDB_TXN_NOSYNC, KDB_TXN_NOWAIT, KDB_TXN_SYNC | KDB_TXN_NOSYNC, 0x8,
                                  0xffffffff};
constexpr uint32_t kSmallFlags[] = {0, 1, 2, 4, KDB_AUTO_COMMIT, KDB_FORCE, 0x80000000, 0xffffffff};
constexpr uint32_t kTimeouts[] = {0, 1, 2, 5, 300, 1200, 1201, 0xffffffff};
constexpr int64_t kClockSteps[] = {0, 1, 2, 3, 6, 61, 299, 301, 1199, 1201, 86400, 86401, 1'000'000};
const char* const kHomes[] = {"h0", "h1", "h0", "h1", "", "nowhere", "h0/..", "../h0"};
const char* const kFiles[] = {"a.db", "b.db", "a.db", "", "c.db", "a.db/x"};
const char* const kSubs[] = {"", "", "s1", "s2"};
const char* const kShortStrings[] = {"k0", "k1", "k2", "k3", "k0", "k1"};

// What the extra operations (beyond the 38 procedures) are numbered.
enum ExtraOp : uint32_t {
  kAdvanceClock = 39,
  kFailAllocation,
  kReadyDatabase,
  kPutRecords,
  kOpCount,
};

struct Known {
  uint32_t kind;
  int32_t id;
};

class Sequence {
 public:
  explicit Sequence(SequenceInput& in) : in_(in) {}

  void run() {
    for (int calls = 0; calls < kMaxCalls && !in_.exhausted(); ++calls) step();
    close_everything();
  }

 private:
  void step() {
    uint32_t op = 1 + in_.below(kOpCount - 1);
    switch (op) {
      case kAdvanceClock: advance_clock(); return;
      case kFailAllocation: __os_malloc_fail_at(1 + in_.below(40)); return;
      case kReadyDatabase: ready_database(); return;
      case kPutRecords: put_records(); return;
      default: procedure(op); return;
    }
  }

  // The server ends a turn, and with it the turn's commit group, whenever
  // its loop wakes; time passes between turns.
  void advance_clock() {
    kdb_end_commit_groups();
    int64_t step = in_.below(4) == 0 ? in_.u32() % 100000 : in_.pick(kClockSteps);
    now_ += step;
    clock_set_for_test(now_);
  }

  // Calls procedure `number` with the argument record in area, then runs
  // the sweep and checks the table, as the dispatcher would.
  void* call(u_long number, ArgumentArea* area) {
    const ProcedureRow* row = procedure_row(number);
    if (row == nullptr) die("no row for a procedure number");
    int32_t first_id;  // every argument record but env_create's starts with an id
    std::memcpy(&first_id, area, sizeof first_id);
    if (g_trace) trace_arguments(number, *area);
    void* reply = row->call(area);
    if (reply == nullptr) die("an entry answered no reply");
    if (g_trace) {
      // Every reply record starts with the status.
      std::fprintf(stderr, "t=%lld proc %lu (%ld) -> %d\n", static_cast<long long>(now_ - kStart), number,
                   static_cast<long>(first_id), *static_cast<int*>(reply));
    }
    remember(number, reply);
    texts_.clear();
    timeout_sweep();
    if (const char* fault = handle_table_fault()) die(fault);
    if (number == DB_PROC_ENV_OPEN && !fuzz_homes_opened_once()) die("a home's files were opened twice");
    return reply;
  }

  static void trace_arguments(u_long number, const ArgumentArea& a) {
    switch (number) {
      case DB_PROC_ENV_OPEN: std::fprintf(stderr, "  env_open %s 0x%x\n", a.env_open.home, a.env_open.flags); break;
      case DB_PROC_DB_OPEN:
        std::fprintf(stderr, "  db_open \"%s\" \"%s\" type %d 0x%x\n", a.db_open.file_name, a.db_open.sub_name,
                     a.db_open.type, a.db_open.flags);
        break;
      case DB_PROC_DB_RENAME:
        std::fprintf(stderr, "  db_rename \"%s\" \"%s\" to \"%s\" 0x%x\n", a.db_rename.file_name, a.db_rename.sub_name,
                     a.db_rename.new_name, a.db_rename.flags);
        break;
      case DB_PROC_DB_REMOVE:
        std::fprintf(stderr, "  db_remove \"%s\" \"%s\" 0x%x\n", a.db_remove.file_name, a.db_remove.sub_name,
                     a.db_remove.flags);
        break;
      case DB_PROC_DB_PUT:
        std::fprintf(stderr, "  db_put txn %d key %u data %u flags 0x%x/0x%x op 0x%x\n", a.db_put.txn_id, a.db_put.key.key_len,
                     a.db_put.data.data_len, a.db_put.key_flags, a.db_put.data_flags, a.db_put.flags);
        break;
      case DB_PROC_TXN_BEGIN: std::fprintf(stderr, "  txn_begin parent %d\n", a.txn_begin.parent_txn_id); break;
      default: break;
    }
  }

  void remember(u_long number, void* reply) {
    switch (number) {
      case DB_PROC_ENV_CREATE: note(HANDLE_ENV, static_cast<__env_create_reply*>(reply)->status,
                                    static_cast<__env_create_reply*>(reply)->env_id); break;
      case DB_PROC_TXN_BEGIN: note(HANDLE_TXN, static_cast<__txn_begin_reply*>(reply)->status,
                                   static_cast<__txn_begin_reply*>(reply)->txn_id); break;
      case DB_PROC_DB_CREATE: note(HANDLE_DB, static_cast<__db_create_reply*>(reply)->status,
                                   static_cast<__db_create_reply*>(reply)->db_id); break;
      case DB_PROC_DB_CURSOR: note(HANDLE_CURSOR, static_cast<__db_cursor_reply*>(reply)->status,
                                   static_cast<__db_cursor_reply*>(reply)->cursor_id); break;
      case DB_PROC_DB_JOIN: note(HANDLE_CURSOR, static_cast<__db_join_reply*>(reply)->status,
                                 static_cast<__db_join_reply*>(reply)->cursor_id); break;
      case DB_PROC_DBC_DUP: note(HANDLE_CURSOR, static_cast<__dbc_dup_reply*>(reply)->status,
                                 static_cast<__dbc_dup_reply*>(reply)->cursor_id); break;
      default: break;
    }
  }
  void note(uint32_t kind, int status, int32_t id) {
    if (status == 0) known_.push_back({kind, id});
  }

  // An id for a handle of `kind`: mostly a live one that an earlier call
  // made (the newest more often), sometimes one of that kind whether live
  // or ended, any earlier one whatever its kind, 0 or a made-up one.
  int32_t id_of(uint32_t kind) {
    uint32_t how = in_.below(16);
    if (how == 0) return 0;
    if (how == 1) return static_cast<int32_t>(in_.u32());
    if (known_.empty()) return static_cast<int32_t>(kStart + in_.below(4));
    if (how == 2) return known_[in_.below(static_cast<uint32_t>(known_.size()))].id;
    bool live_only = how > 4;
    uint32_t skip = in_.below(4) == 0 ? in_.byte() : in_.below(2);
    int32_t newest = 0;
    for (size_t i = known_.size(); i-- > 0;) {
      if (known_[i].kind != kind) continue;
      if (live_only) {
        handle_entry* e = handle_find(known_[i].id);
        if (e == nullptr || e->kind != kind) continue;
      }
      if (newest == 0) newest = known_[i].id;
      if (skip-- == 0) return known_[i].id;
    }
    return newest != 0 ? newest : known_.back().id;
  }
  int32_t optional_txn() { return in_.below(3) == 0 ? id_of(HANDLE_TXN) : 0; }

  uint32_t number() {
    uint32_t how = in_.below(8);
    if (how < 5) return in_.pick(kNumbers);
    if (how < 7) return in_.byte();
    return in_.u32();
  }
  uint32_t op_flags() {
    uint32_t how = in_.below(16);
    if (how == 0) return in_.u32();
    uint32_t op = in_.below(26);
    return how == 1 ? op | KDB_RMW : op;
  }

  // Text and byte storage for the call being built.
  char* text(const char* s) { return texts_.emplace_back(s).data(); }
  const std::string& stored(std::string s) { return texts_.emplace_back(std::move(s)); }

  std::string recno(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); }
  std::string key_bytes() {
    switch (in_.below(8)) {
      case 0: return "";
      case 1:
      case 2: return in_.pick(kShortStrings);
      case 3:
      case 4: return recno(in_.below(4) == 0 ? number() : in_.below(6));
      case 5: {
        static constexpr size_t kLong[] = {506, 507, 508, 511, 512, 2000};
        return std::string(in_.pick(kLong), 'K');
      }
      case 6: return std::string(in_.below(3), 'k');
      default: return in_.raw(16);
    }
  }
  std::string data_bytes() {
    switch (in_.below(8)) {
      case 0: return "";
      case 1:
      case 2: return in_.pick(kShortStrings);
      case 3: {
        static constexpr size_t kSizes[] = {1, 3, 4, 16, 510, 511, 512, 513, 4096, 70000};
        return std::string(in_.pick(kSizes), 'D');
      }
      case 4: return recno(in_.below(6));
      default: return in_.raw(24);
    }
  }

  // Fills the key or data fields of a record in a request.
  void record(u_int* len, char** val, uint32_t* dlen, uint32_t* doff, uint32_t* flags, bool is_key) {
    const std::string& bytes = stored(is_key ? key_bytes() : data_bytes());
    *len = static_cast<u_int>(bytes.size());
    *val = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
    *dlen = number();
    *doff = number();
    *flags = in_.below(3) == 0 ? in_.pick(kRecordFlags) : 0;
  }

  void procedure(uint32_t op) {
    ArgumentArea a;
    std::memset(&a, 0, sizeof a);
    switch (op) {
      case DB_PROC_ENV_CACHESIZE:
        a.env_cachesize = {id_of(HANDLE_ENV), number(), number(), number()};
        break;
      case DB_PROC_ENV_CLOSE: a.env_close = {id_of(HANDLE_ENV), in_.below(8) == 0 ? number() : 0}; break;
      case DB_PROC_ENV_CREATE: a.env_create = {in_.pick(kTimeouts)}; break;
      case DB_PROC_ENV_OPEN:
        a.env_open = {id_of(HANDLE_ENV), text(in_.pick(kHomes)), in_.pick(kEnvOpenFlags), 0644};
        break;
      case DB_PROC_ENV_REMOVE:
        a.env_remove = {id_of(HANDLE_ENV), text(in_.pick(kHomes)), in_.pick(kSmallFlags)};
        break;
      case DB_PROC_TXN_ABORT: a.txn_abort = {id_of(HANDLE_TXN)}; break;
      case DB_PROC_TXN_BEGIN:
        a.txn_begin = {id_of(HANDLE_ENV), in_.below(2) == 0 ? id_of(HANDLE_TXN) : 0, in_.pick(kTxnFlags)};
        break;
      case DB_PROC_TXN_COMMIT: a.txn_commit = {id_of(HANDLE_TXN), in_.pick(kTxnFlags)}; break;
      case DB_PROC_DB_BT_MAXKEY: a.db_bt_maxkey = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_BT_MINKEY: a.db_bt_minkey = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_CLOSE: a.db_close = {id_of(HANDLE_DB), in_.below(8) == 0 ? number() : 0}; break;
      case DB_PROC_DB_CREATE: a.db_create = {in_.below(8) == 0 ? number() : 0, id_of(HANDLE_ENV)}; break;
      case DB_PROC_DB_DEL: {
        auto& m = a.db_del;
        m.db_id = id_of(HANDLE_DB);
        m.txn_id = optional_txn();
        record(&m.key.key_len, &m.key.key_val, &m.key_dlen, &m.key_doff, &m.key_flags, true);
        m.flags = in_.below(4) == 0 ? op_flags() : 0;
        break;
      }
      case DB_PROC_DB_FLAGS: a.db_flags = {id_of(HANDLE_DB), in_.pick(kDbFlags)}; break;
      case DB_PROC_DB_GET: {
        auto& m = a.db_get;
        m.db_id = id_of(HANDLE_DB);
        m.txn_id = optional_txn();
        record(&m.key.key_len, &m.key.key_val, &m.key_dlen, &m.key_doff, &m.key_flags, true);
        record(&m.data.data_len, &m.data.data_val, &m.data_dlen, &m.data_doff, &m.data_flags, false);
        m.flags = in_.below(2) == 0 ? op_flags() : 0;
        break;
      }
      case DB_PROC_DB_H_FFACTOR: a.db_h_ffactor = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_H_NELEM: a.db_h_nelem = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_KEY_RANGE: {
        auto& m = a.db_key_range;
        m.db_id = id_of(HANDLE_DB);
        m.txn_id = optional_txn();
        record(&m.key.key_len, &m.key.key_val, &m.key_dlen, &m.key_doff, &m.key_flags, true);
        m.flags = in_.below(4) == 0 ? number() : 0;
        break;
      }
      case DB_PROC_DB_LORDER: {
        static constexpr uint32_t kOrders[] = {0, 1234, 4321, 1, 0xffffffff};
        a.db_lorder = {id_of(HANDLE_DB), in_.pick(kOrders)};
        break;
      }
      case DB_PROC_DB_OPEN:
        a.db_open = {id_of(HANDLE_DB), text(in_.pick(kFiles)), text(in_.pick(kSubs)), in_.pick(kTypes),
                     in_.pick(kDbOpenFlags), 0644};
        break;
      case DB_PROC_DB_PAGESIZE: a.db_pagesize = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_PUT: {
        auto& m = a.db_put;
        m.db_id = id_of(HANDLE_DB);
        m.txn_id = optional_txn();
        record(&m.key.key_len, &m.key.key_val, &m.key_dlen, &m.key_doff, &m.key_flags, true);
        record(&m.data.data_len, &m.data.data_val, &m.data_dlen, &m.data_doff, &m.data_flags, false);
        m.flags = in_.below(2) == 0 ? op_flags() : 0;
        break;
      }
      case DB_PROC_DB_RE_DELIM: a.db_re_delim = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_RE_LEN: a.db_re_len = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_RE_PAD: a.db_re_pad = {id_of(HANDLE_DB), number()}; break;
      case DB_PROC_DB_REMOVE:
        a.db_remove = {id_of(HANDLE_DB), text(in_.pick(kFiles)), text(in_.pick(kSubs)), in_.pick(kSmallFlags)};
        break;
      case DB_PROC_DB_RENAME:
        a.db_rename = {id_of(HANDLE_DB), text(in_.pick(kFiles)), text(in_.pick(kSubs)), text(in_.pick(kFiles)),
                       in_.pick(kSmallFlags)};
        break;
      case DB_PROC_DB_STAT: a.db_stat = {id_of(HANDLE_DB), in_.below(4) == 0 ? number() : 0}; break;
      case DB_PROC_DB_SWAPPED: a.db_swapped = {id_of(HANDLE_DB)}; break;
      case DB_PROC_DB_SYNC: a.db_sync = {id_of(HANDLE_DB), in_.below(4) == 0 ? number() : 0}; break;
      case DB_PROC_DB_CURSOR: a.db_cursor = {id_of(HANDLE_DB), optional_txn(), in_.below(8) == 0 ? number() : 0}; break;
      case DB_PROC_DB_JOIN: join(&a.db_join); break;
      case DB_PROC_DBC_CLOSE: a.dbc_close = {id_of(HANDLE_CURSOR)}; break;
      case DB_PROC_DBC_COUNT: a.dbc_count = {id_of(HANDLE_CURSOR), in_.below(8) == 0 ? number() : 0}; break;
      case DB_PROC_DBC_DEL: a.dbc_del = {id_of(HANDLE_CURSOR), in_.below(8) == 0 ? number() : 0}; break;
      case DB_PROC_DBC_DUP: {
        static constexpr uint32_t kDupFlags[] = {0, KDB_POSITION, KDB_POSITION, 2, 0xffffffff};
        a.dbc_dup = {id_of(HANDLE_CURSOR), in_.pick(kDupFlags)};
        break;
      }
      case DB_PROC_DBC_GET: {
        auto& m = a.dbc_get;
        m.cursor_id = id_of(HANDLE_CURSOR);
        record(&m.key.key_len, &m.key.key_val, &m.key_dlen, &m.key_doff, &m.key_flags, true);
        record(&m.data.data_len, &m.data.data_val, &m.data_dlen, &m.data_doff, &m.data_flags, false);
        m.flags = op_flags();
        break;
      }
      case DB_PROC_DBC_PUT: {
        auto& m = a.dbc_put;
        m.cursor_id = id_of(HANDLE_CURSOR);
        record(&m.key.key_len, &m.key.key_val, &m.key_dlen, &m.key_doff, &m.key_flags, true);
        record(&m.data.data_len, &m.data.data_val, &m.data_dlen, &m.data_doff, &m.data_flags, false);
        m.flags = op_flags();
        break;
      }
      default: die("an operation without a case");
    }
    call(op, &a);
    join_list_.clear();
  }

  // A join list of up to five elements: cursor ids, sometimes too short to
  // hold an id, sometimes an id of 0 that ends the list early.
  void join(__db_join_msg* m) {
    m->db_id = id_of(HANDLE_DB);
    m->flags = in_.below(4) == 0 ? in_.pick(kSmallFlags) : (in_.below(2) == 0 ? KDB_JOIN_NOSORT : 0);
    size_t n = in_.below(6);
    join_list_.assign(n, cursor_list_element{});
    for (size_t i = 0; i < n; ++i) {
      int32_t id = in_.below(16) == 0 ? 0 : id_of(HANDLE_CURSOR);
      std::string bytes(reinterpret_cast<const char*>(&id), sizeof id);
      if (in_.below(16) == 0) bytes.resize(in_.below(4));
      const std::string& kept = stored(bytes);
      join_list_[i].id_bytes.id_bytes_len = static_cast<u_int>(kept.size());
      join_list_[i].id_bytes.id_bytes_val = const_cast<char*>(kept.data());
      join_list_[i].next = i + 1 < n ? &join_list_[i + 1] : nullptr;
    }
    m->cursor_list = n == 0 ? nullptr : join_list_.data();
  }

  // Shortcuts to the states that single calls rarely reach from random
  // bytes: an open database in a fresh environment, and a few records.
  void ready_database() {
    ArgumentArea a;
    std::memset(&a, 0, sizeof a);
    a.env_create = {in_.pick(kTimeouts)};
    auto* env = static_cast<__env_create_reply*>(call(DB_PROC_ENV_CREATE, &a));
    if (env->status != 0) return;
    int32_t env_id = env->env_id;
    a.env_open = {env_id, text(in_.below(4) == 0 ? "h1" : "h0"), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0644};
    if (static_cast<__env_open_reply*>(call(DB_PROC_ENV_OPEN, &a))->status != 0) return;
    a.db_create = {0, env_id};
    auto* db = static_cast<__db_create_reply*>(call(DB_PROC_DB_CREATE, &a));
    if (db->status != 0) return;
    int32_t db_id = db->db_id;
    int type = in_.pick(kTypes);
    uint32_t flags = in_.pick(kDbFlags);
    if (flags != 0 && flags != 0xffffffff) {
      a.db_flags = {db_id, flags};
      call(DB_PROC_DB_FLAGS, &a);
    }
    if (type == KDB_QUEUE || in_.below(8) == 0) {
      static constexpr uint32_t kLengths[] = {4, 16, 1, 0, 512, 4096};
      a.db_re_len = {db_id, in_.pick(kLengths)};
      call(DB_PROC_DB_RE_LEN, &a);
    }
    a.db_open = {db_id, text(in_.pick(kFiles)), text(in_.pick(kSubs)), type, KDB_CREATE, 0644};
    call(DB_PROC_DB_OPEN, &a);
  }

  void put_records() {
    int32_t db_id = id_of(HANDLE_DB);
    int32_t txn_id = optional_txn();
    uint32_t n = 1 + in_.below(6);
    for (uint32_t i = 0; i < n; ++i) {
      ArgumentArea a;
      std::memset(&a, 0, sizeof a);
      auto& m = a.db_put;
      m.db_id = db_id;
      m.txn_id = txn_id;
      const std::string& key = stored(in_.below(2) == 0 ? recno(1 + in_.below(6)) : in_.pick(kShortStrings));
      const std::string& data = stored(in_.pick(kShortStrings));
      m.key.key_len = static_cast<u_int>(key.size());
      m.key.key_val = const_cast<char*>(key.data());
      m.data.data_len = static_cast<u_int>(data.size());
      m.data.data_val = const_cast<char*>(data.data());
      m.flags = in_.below(4) == 0 ? KDB_APPEND : 0;
      call(DB_PROC_DB_PUT, &a);
    }
  }

  // Ends every handle through the procedures: each environment's close
  // takes its databases and cursors, and what it leaves (its transactions,
  // now dead) is aborted. Nothing else may be left.
  void close_everything() {
    __os_malloc_fail_at(0);
    kdb_end_commit_groups();
    while (handle_entry* env = handle_group_first(HandleGroup::kEnvironments)) {
      ArgumentArea a;
      std::memset(&a, 0, sizeof a);
      a.env_close = {env->id, 0};
      call(DB_PROC_ENV_CLOSE, &a);
    }
    while (handle_entry* e = handle_list_head()) {
      if (e->kind != HANDLE_TXN) die("an entry outlived its environment's close");
      ArgumentArea a;
      std::memset(&a, 0, sizeof a);
      a.txn_abort = {e->id};
      call(DB_PROC_TXN_ABORT, &a);
    }
    if (handle_count() != 0) die("entries left after everything closed");
  }

  [[noreturn]] static void die(const char* why) {
    std::fprintf(stderr, "call sequence fuzz: %s\n", why);
    std::abort();
  }

  SequenceInput& in_;
  int64_t now_ = kStart;
  std::vector<Known> known_;
  std::deque<std::string> texts_;
  std::vector<cursor_list_element> join_list_;
};

}  // namespace
}  // namespace kestrune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  fuzz::fuzz_homes_setup();
  handle_table_reset();
  timeout_sweep_reset();
  clock_set_for_test(fuzz::kStart);
  // As in the server: the commits between two turns share one LMDB write.
  kdb_commit_groups(true);
  fuzz::SequenceInput input(data, size);
  fuzz::Sequence(input).run();
  kdb_end_commit_groups();
  handle_table_reset();
  fuzz::fuzz_homes_wipe();
  return 0;
}
