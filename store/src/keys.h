// The key layout inside the two LMDB databases. Every user key is stored
// behind a 4-byte big-endian table id, so thousands of user databases share
// two LMDB databases and a snapshot begin stays cheap. Table id 0 holds the
// library's own records:
//   [0]'V'                  format version
//   [0]'T'                  next table id
//   [0]'N' file \0 [s sub]  catalog record of a named database
//   [0]'X' tid              a temporary database (removed by recovery)
//   [0]'M' tid              per-table counters (record numbers)
//   [0]'A'                  last replica log index applied (replica_apply.cc)
#ifndef KESTRUNE_STORE_KEYS_H
#define KESTRUNE_STORE_KEYS_H

#include <lmdb.h>

#include <cstdint>
#include <cstring>

#include "os_alloc.h"

namespace kestrune::detail {

constexpr size_t kPrefix = 4;
constexpr size_t kMaxMdbKey = 511;  // LMDB's compiled-in key limit
constexpr size_t kMaxUserKey = kMaxMdbKey - kPrefix;
constexpr uint32_t kFormatVersion = 2;  // 2: unsorted duplicate items carry a form byte

inline void put_be32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
inline uint32_t get_be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}
inline void put_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t get_le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

inline Bytes table_key(uint32_t tid, std::string_view user) {
  Bytes k(kPrefix + user.size(), '\0');
  put_be32(k.data(), tid);
  if (!user.empty()) std::memcpy(k.data() + kPrefix, user.data(), user.size());
  return k;
}
inline Bytes table_prefix(uint32_t tid) { return table_key(tid, {}); }

inline Bytes sys_key(char tag, std::string_view rest) {
  Bytes k(kPrefix + 1 + rest.size(), '\0');
  k[kPrefix] = tag;
  if (!rest.empty()) std::memcpy(k.data() + kPrefix + 1, rest.data(), rest.size());
  return k;
}
inline Bytes sys_tid_key(char tag, uint32_t tid) {
  char b[4];
  put_be32(b, tid);
  return sys_key(tag, std::string_view(b, 4));
}

inline MDB_val mval(std::string_view v) { return MDB_val{v.size(), const_cast<char*>(v.data())}; }
inline std::string_view sview(const MDB_val& v) { return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size); }

}  // namespace kestrune::detail

#endif
