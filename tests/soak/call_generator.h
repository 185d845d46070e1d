// Random well-formed calls of every procedure of program 351457 version 1,
// for the wire soak. Each connection keeps the ids its own calls were given
// (environments, transactions, databases, cursors) and draws arguments from
// them, from ids of the wrong kind, stale or invented ids, and edge values:
// limits of key size, flag words the library refuses, settings at the ends
// of their range.
#ifndef KESTRUNE_TESTS_SOAK_CALL_GENERATOR_H
#define KESTRUNE_TESTS_SOAK_CALL_GENERATOR_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrune::test {

enum class IdKind { kNone, kEnv, kTxn, kDb, kCursor };

struct GeneratedCall {
  uint32_t procedure = 0;
  std::string arguments;        // XDR-encoded, well-formed for the procedure
  IdKind returns = IdKind::kNone;  // the kind of id a successful reply carries after its status
  IdKind ends = IdKind::kNone;     // the kind of handle the call frees, whatever its status: the first argument
};

class CallGenerator {
 public:
  // `home` is the one home name the connection means to open.
  CallGenerator(uint32_t seed, std::string home);

  GeneratedCall next();
  // The procedure's results (what follows an accepted SUCCESS reply): for
  // calls that make a handle, its id goes into the pools.
  //
  // A call that frees a handle takes it out of the pools when next() makes
  // it, with what it may free along with it. The server hands a freed id out
  // again when no newer handle was made since, so a freed id kept here would
  // end some other connection's handle.
  void took_reply(const GeneratedCall& call, const std::string& results);
  // A new connection: the ids of the old one stay with the server for its
  // timeout sweep to reclaim; this one starts afresh.
  void forget_handles();
  std::mt19937& random() { return random_; }

 private:
  uint32_t draw() { return static_cast<uint32_t>(random_()); }
  void forget(const GeneratedCall& call);
  int32_t id(IdKind kind);
  uint32_t pick(std::initializer_list<uint32_t> values);
  uint32_t flags(std::initializer_list<uint32_t> usual);
  std::string bytes_field();
  std::string key_field();
  std::string name_field();
  std::string datum_fields(bool key);
  std::string cursor_list();

  std::mt19937 random_;
  std::string home_;
  std::vector<int32_t> envs_, txns_, dbs_, cursors_;
};

}  // namespace kestrune::test

#endif
