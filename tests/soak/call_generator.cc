/*
 * Builds random calls as encoded argument bytes and keeps pools of the handle ids that replies
 * brought back, so that later calls can act on them. next() picks a procedure, appends its fields
 * in wire order through the helpers, and drops from the pools what the call will free. The caller
 * sends it and passes the results to took_reply(), which adds a new id for id() to draw later.
 * Random choices share one seeded engine, lent to the caller through random(), and the pools steer
 * them, so an added draw or a different reply changes the calls that follow.
 */
#include "call_generator.h"

#include <arpa/inet.h>

#include <cstring>

#include "tests/integration/transport/raw_rpc.h"

namespace kestrune::test {
namespace {

std::string word(uint32_t value) { return xdr_word(value); }
// The cast keeps the bit pattern, so a negative id goes out as it is: -1 is sent as 0xffffffff.
std::string signed_word(int32_t value) { return xdr_word(static_cast<uint32_t>(value)); }

constexpr uint32_t kEnvOpenFlags = 0x1 | 0x20 | 0x40 | 0x80 | 0x100;
constexpr size_t kPoolLimit = 24;

// Appends until the pool holds 24 ids, then overwrites a random slot, so a long run keeps a
// bounded mix of old and new handles. Duplicates are not looked for: an id handed out twice may
// stand in the pool twice.
void remember(std::vector<int32_t>* pool, int32_t id, std::mt19937& random) {
  if (pool->size() < kPoolLimit) {
    pool->push_back(id);
  } else {
    (*pool)[random() % pool->size()] = id;
  }
}

}  // namespace

CallGenerator::CallGenerator(uint32_t seed, std::string home) : random_(seed), home_(std::move(home)) {}

// An environment takes everything in it along; a transaction or database
// may take cursors.
void CallGenerator::forget(const GeneratedCall& call) {
  // The procedures that next() marks with `ends` carry the freed handle in their first argument
  // word, so the id is read from there; a newly marked one must do the same. memcpy avoids an
  // unaligned read, and ntohl undoes the big-endian order of XDR.
  uint32_t word;
  std::memcpy(&word, call.arguments.data(), 4);
  const int32_t freed = static_cast<int32_t>(ntohl(word));
  // std::erase removes every copy, which matters because remember() may have stored the id twice.
  // An id that is not in the pool changes nothing.
  auto drop = [freed](std::vector<int32_t>* pool) { std::erase(*pool, freed); };
  switch (call.ends) {
    // The pools do not record which handle belongs to which, so dependants are dropped wholesale,
    // even when the id sent was a stale or invented one. A live handle lost this way is merely no
    // longer drawn from its pool.
    case IdKind::kEnv: forget_handles(); break;
    case IdKind::kTxn: txns_.clear(); cursors_.clear(); break;  // its nested ones go too
    case IdKind::kDb: drop(&dbs_); cursors_.clear(); break;
    case IdKind::kCursor: drop(&cursors_); break;
    case IdKind::kNone: break;
  }
}

void CallGenerator::forget_handles() {
  envs_.clear();
  txns_.clear();
  dbs_.clear();
  cursors_.clear();
}

// The list must not be empty, since its size is the divisor. Repeating a value raises its odds:
// {0, 0, 1} gives 0 two times in three. A draw() written inside a list is consumed whether or not
// its value is chosen.
uint32_t CallGenerator::pick(std::initializer_list<uint32_t> values) {
  return *(values.begin() + draw() % values.size());
}

// Mostly a usual value, sometimes an odd bit, sometimes every bit.
uint32_t CallGenerator::flags(std::initializer_list<uint32_t> usual) {
  switch (draw() % 10) {
    case 0: return 1u << (draw() % 32);
    case 1: return pick({0xffffffffu, 0x80000000u, draw()});
    default: return pick(usual);
  }
}

// Three times in four the id has the right kind. Rolls 15 and 16 take one from a random pool,
// which may be the right one again, and 17 to 19 invent one. An empty pool falls through to the
// next step: with no cursors yet, a roll of 4 tries a random pool, and if that is empty too, the
// id is invented. So there is an answer even before the first handle exists.
int32_t CallGenerator::id(IdKind kind) {
  const std::vector<int32_t>* pools[] = {&envs_, &txns_, &dbs_, &cursors_};
  const std::vector<int32_t>* own = kind == IdKind::kEnv ? &envs_
                                   : kind == IdKind::kTxn ? &txns_
                                   : kind == IdKind::kDb  ? &dbs_
                                                          : &cursors_;
  const uint32_t roll = draw() % 20;
  if (roll < 15 && !own->empty()) return (*own)[draw() % own->size()];
  if (roll < 17) {
    const auto* other = pools[draw() % 4];
    if (!other->empty()) return (*other)[draw() % other->size()];
  }
  return static_cast<int32_t>(pick({0, 0, 1, 0xffffffffu, 0x7fffffffu, 0x80000000u, draw()}));
}

// Short keys from a small alphabet so that reads find what writes left;
// now and then the sizes at and beyond the store's key limit, and record
// numbers for recno and queue databases.
std::string CallGenerator::key_field() {
  const uint32_t roll = draw() % 20;
  if (roll < 3) {
    // The record number is copied in this host's byte order, not as an XDR word, because it
    // travels as the four opaque bytes of a key.
    uint32_t recno = pick({0, 1, 2, 3, 0xffffffffu, draw() % 50});
    return xdr_bytes(std::string(reinterpret_cast<const char*>(&recno), 4));
  }
  if (roll == 3) return xdr_bytes("");
  if (roll == 4) return xdr_bytes(std::string(pick({506, 507, 508, 511, 512, 4096}), 'k'));
  // One to six letters from a to d make 4 + 16 + ... + 4096 = 5460 possible keys. The short ones
  // recur often: a one-letter key has just four forms.
  std::string key(1 + draw() % 6, 'a');
  for (char& c : key) c = static_cast<char>('a' + draw() % 4);
  return xdr_bytes(key);
}

std::string CallGenerator::bytes_field() {
  const uint32_t roll = draw() % 40;
  // One field in 40 is 70000 to 169999 bytes long, two in 40 have an edge size, and the rest stay
  // below 64 bytes, so that most calls remain cheap.
  size_t length = roll == 0 ? 70000 + draw() % 100000 : roll < 3 ? pick({0, 1, 511, 512, 4096}) : draw() % 64;
  std::string data(length, '\0');
  for (char& c : data) c = static_cast<char>(draw());
  return xdr_bytes(data);
}

std::string CallGenerator::name_field() {
  switch (draw() % 12) {
    case 0: return xdr_bytes("");
    case 1: return xdr_bytes("../../etc/passwd");
    case 2: return xdr_bytes(std::string(300 + draw() % 4000, 'n'));
    // The explicit length keeps the embedded zero byte; built from the literal alone, the string
    // would end after "a".
    case 3: return xdr_bytes(std::string("a\0b", 3));
    // Only four usual names, f0.db to f3.db, so that opens, removes and renames keep meeting on
    // the same files.
    default: return xdr_bytes(std::string("f") + static_cast<char>('0' + draw() % 4) + ".db");
  }
}

// dlen, doff, flags and bytes of a key or data record.
std::string CallGenerator::datum_fields(bool key) {
  // One record in eight has dlen and doff drawn together with flag 0x4. The large values are there
  // to overflow 32-bit sums: doff 0xfffffff0 plus dlen 100 wraps round to 84. Otherwise both are
  // zero, though flags() may still set 0x4 by itself.
  const bool partial = draw() % 8 == 0;
  uint32_t dlen = partial ? pick({0, 1, 5, 100, 0xffffffffu}) : 0;
  uint32_t doff = partial ? pick({0, 1, 3, 1000, 0xfffffff0u}) : 0;
  uint32_t record_flags = partial ? 0x4 : flags({0, 0, 0, 0x2, 0x1, 0x6});
  return word(dlen) + word(doff) + word(record_flags) + (key ? key_field() : bytes_field());
}

// The cursor list of db_join: optional elements of four id bytes each in
// this host's order (the server's too), sometimes empty, oddly sized or long.
std::string CallGenerator::cursor_list() {
  std::string out;
  const uint32_t roll = draw() % 10;
  const size_t count = roll == 0 ? 0 : roll == 1 ? 200 + draw() % 2000 : 1 + draw() % 3;
  for (size_t i = 0; i < count; ++i) {
    const int32_t cursor = id(IdKind::kCursor);
    std::string bytes(reinterpret_cast<const char*>(&cursor), 4);
    if (draw() % 30 == 0) bytes = pick({0, 1}) == 0 ? std::string() : std::string(7, 'x');
    // Each element follows a word of 1, and a word of 0 ends the list: two cursors give 1, id, 1,
    // id, 0. An empty list is the single 0.
    out += word(1) + xdr_bytes(bytes);
  }
  return out + word(0);
}

GeneratedCall CallGenerator::next() {
  GeneratedCall call;
  // Calls that make handles come more often than the rest, so that the
  // pools fill and the others mostly act on something live.
  static constexpr uint32_t kFavoured[] = {3, 4, 7, 12, 20, 22, 15, 31, 37, 38, 8};
  // A third of the calls come from the favoured list and the rest are uniform over 1 to 38, which
  // the list is part of, so a favoured procedure comes up about 2.7 times as often as another.
  call.procedure = draw() % 3 == 0 ? kFavoured[draw() % std::size(kFavoured)] : 1 + draw() % 38;
  std::string& a = call.arguments;
  auto db = [&] { a += signed_word(id(IdKind::kDb)); };
  // Zero stands for no transaction here. It comes up somewhat more than half the time, as id() can
  // return 0 as well.
  auto txn_or_none = [&] { a += signed_word(draw() % 2 == 0 ? 0 : id(IdKind::kTxn)); };
  auto setting = [&](std::initializer_list<uint32_t> usual) { a += word(flags(usual)); };
  switch (call.procedure) {
    case 1:  // env_cachesize
      a += signed_word(id(IdKind::kEnv)) + word(pick({0, 1, 0xffffffffu})) +
           word(pick({0, 20 * 1024, 256 * 1024, 0xffffffffu})) + word(pick({0, 1, 2, 100, 101}));
      break;
    case 2: a += signed_word(id(IdKind::kEnv)) + word(flags({0})); break;  // env_close
    case 3:                                                                 // env_create
      a += word(pick({0, 1, 2, 5, 1000000, 0xffffffffu}));
      call.returns = IdKind::kEnv;
      break;
    case 4: {  // env_open
      const uint32_t r = draw() % 10;
      a += signed_word(id(IdKind::kEnv)) + xdr_bytes(r < 8 ? home_ : r == 8 ? "elsewhere" : "/x/y/" + home_) +
           word(flags({kEnvOpenFlags, kEnvOpenFlags, kEnvOpenFlags | 0x200, kEnvOpenFlags | 0x20000, 0x100, 0})) +
           word(pick({0, 0644, 0777}));
      break;
    }
    case 5:  // env_remove: only this connection's own home, or names the server does not serve
      a += signed_word(id(IdKind::kEnv)) + xdr_bytes(draw() % 2 == 0 ? home_ : "elsewhere") +
           word(flags({0, 0x4}));
      break;
    case 6: a += signed_word(id(IdKind::kTxn)); break;  // txn_abort
    case 7:                                              // txn_begin
      a += signed_word(id(IdKind::kEnv)) + signed_word(draw() % 3 == 0 ? id(IdKind::kTxn) : 0) +
           word(flags({0, 0x1, 0x2, 0x4}));
      call.returns = IdKind::kTxn;
      break;
    case 8: a += signed_word(id(IdKind::kTxn)) + word(flags({0, 0x1, 0x2})); break;  // txn_commit
    case 9: db(); setting({0, 1, 2, 1000}); break;                                  // db_bt_maxkey
    case 10: db(); setting({0, 1, 2, 1000}); break;                                 // db_bt_minkey
    case 11: db(); a += word(flags({0})); break;                                    // db_close
    case 12:                                                                         // db_create
      a += word(flags({0})) + signed_word(id(IdKind::kEnv));
      call.returns = IdKind::kDb;
      break;
    case 13: db(); txn_or_none(); a += datum_fields(true) + word(flags({0})); break;  // db_del
    case 14: db(); setting({0, 0x1, 0x2, 0x4, 0x3}); break;                            // db_flags
    case 15:                                                                            // db_get
      // db() and txn_or_none() append to the arguments themselves, so they must run as statements
      // of their own before the remaining fields are added; their order is the wire order.
      db(); txn_or_none();
      a += datum_fields(true) + datum_fields(false) + word(flags({0, 7, 8, 4, 22, 0x100, 9, 24}));
      break;
    case 16: db(); setting({0, 1, 8, 40}); break;         // db_h_ffactor
    case 17: db(); setting({0, 1, 1000, 1u << 30}); break;  // db_h_nelem
    case 18: db(); txn_or_none(); a += datum_fields(true) + word(flags({0})); break;  // db_key_range
    case 19: db(); setting({0, 1234, 4321, 1}); break;                                 // db_lorder
    case 20:                                                                            // db_open
      db();
      a += name_field() + (draw() % 3 == 0 ? name_field() : xdr_bytes("")) +
           signed_word(static_cast<int32_t>(pick({1, 1, 2, 3, 4, 5, 0, 6, 0xffffffffu}))) +
           word(flags({0x1, 0x1, 0x1 | 0x1000, 0x1 | 0x400, 0x1 | 0x800, 0x10, 0})) +
           signed_word(static_cast<int32_t>(pick({0, 0644})));
      break;
    case 21: db(); setting({0, 512, 4096, 65536, 1u << 31}); break;  // db_pagesize
    case 22:                                                           // db_put
      db(); txn_or_none(); a += datum_fields(true) + datum_fields(false) + word(flags({0, 0, 2, 17, 18}));
      break;
    case 23: db(); setting({'\n', 0, 255, 256}); break;              // db_re_delim
    case 24: db(); setting({0, 1, 4, 16, 1u << 20}); break;          // db_re_len
    case 25: db(); setting({' ', 0, 255, 256}); break;               // db_re_pad
    case 26: db(); a += name_field() + xdr_bytes("") + word(flags({0})); break;  // db_remove
    case 27: db(); a += name_field() + xdr_bytes("") + name_field() + word(flags({0})); break;  // db_rename
    case 28: db(); a += word(flags({0})); break;                                               // db_stat
    case 29: db(); break;                                                                      // db_swapped
    case 30: db(); a += word(flags({0})); break;                                               // db_sync
    case 31:                                                                                   // db_cursor
      db(); txn_or_none(); a += word(flags({0}));
      call.returns = IdKind::kCursor;
      break;
    case 32:  // db_join
      db(); a += cursor_list() + word(flags({0, 0x1}));
      call.returns = IdKind::kCursor;
      break;
    case 33: a += signed_word(id(IdKind::kCursor)); break;                      // dbc_close
    case 34: a += signed_word(id(IdKind::kCursor)) + word(flags({0})); break;   // dbc_count
    case 35: a += signed_word(id(IdKind::kCursor)) + word(flags({0})); break;   // dbc_del
    case 36:                                                                     // dbc_dup
      a += signed_word(id(IdKind::kCursor)) + word(flags({0, 0x1}));
      call.returns = IdKind::kCursor;
      break;
    case 37:  // dbc_get
      a += signed_word(id(IdKind::kCursor)) + datum_fields(true) + datum_fields(false) +
           word(flags({6, 13, 14, 19, 22, 23, 5, 7, 8, 15, 16, 20, 21, 9, 24, 10, 0x100 | 14}));
      break;
    case 38:  // dbc_put
      a += signed_word(id(IdKind::kCursor)) + datum_fields(true) + datum_fields(false) +
           word(flags({11, 12, 5, 1, 3, 17, 18}));
      break;
  }
  switch (call.procedure) {
    case 2: case 5: call.ends = IdKind::kEnv; break;
    case 6: case 8: call.ends = IdKind::kTxn; break;
    // db_remove and db_rename use up the database handle just as db_close does, although they name
    // a file; env_remove likewise ends its environment above.
    case 11: case 26: case 27: call.ends = IdKind::kDb; break;
    case 33: call.ends = IdKind::kCursor; break;
    default: break;
  }
  // Forgotten as soon as the call exists: a call sent after it in the same
  // burst must not name what it frees.
  if (call.ends != IdKind::kNone) forget(call);
  return call;
}

void CallGenerator::took_reply(const GeneratedCall& call, const std::string& results) {
  // A status word and an id take 8 bytes; a shorter result holds no id to keep. With a nonzero
  // status the second word is not taken for a handle either.
  if (call.returns == IdKind::kNone || results.size() < 8) return;
  uint32_t words[2];
  std::memcpy(words, results.data(), 8);
  if (ntohl(words[0]) != 0) return;
  const int32_t made = static_cast<int32_t>(ntohl(words[1]));
  switch (call.returns) {
    case IdKind::kEnv: remember(&envs_, made, random_); break;
    case IdKind::kTxn: remember(&txns_, made, random_); break;
    case IdKind::kDb: remember(&dbs_, made, random_); break;
    case IdKind::kCursor: remember(&cursors_, made, random_); break;
    case IdKind::kNone: break;
  }
}

}  // namespace kestrune::test
