// Length words that claim more bytes than the record holds: the decoder
// refuses them before it allocates anything, whatever kind of memory stream
// it reads from, and lengths that fit decode as before.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bounded_xdr.h"
#include "rpc_records.h"

namespace {

// The largest single allocation made while watching: the runtime frees a
// block it could not fill before it fails, so only a hook on the allocator
// sees one made too early.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

void note_allocation(size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator hooks (its header does not come with every
// compiler's installation).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void malloc_hook(const volatile void*, size_t size) { note_allocation(size); }
void free_hook(const volatile void*) {}
const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
}  // namespace
#else
// Without the sanitizer, this executable's malloc comes first for the
// runtime too.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
  note_allocation(size);
  return __libc_malloc(size);
}
namespace {
const bool g_hooked = true;
}  // namespace
#endif

namespace {

// Grows the vector and copies into it: GCC 12 at -O3 takes a 4-byte
// insert at the end for a write past the new block (-Wstringop-overflow).
void put_word(std::vector<char>* out, uint32_t word) {
  const uint32_t net = htonl(word);
  const size_t at = out->size();
  out->resize(at + sizeof net);
  std::memcpy(out->data() + at, &net, sizeof net);
}

void put_bytes(std::vector<char>* out, const std::string& bytes, uint32_t claimed) {
  put_word(out, claimed);
  out->insert(out->end(), bytes.begin(), bytes.end());
  out->resize(out->size() + (4 - bytes.size() % 4) % 4, '\0');
}

// The arguments of a db_put whose key length word says key_claim: 52 bytes
// with a 4-byte key and a 4-byte data item; 28 follow the key's length.
std::vector<char> db_put_record(uint32_t key_claim) {
  std::vector<char> r;
  for (uint32_t w : {1u, 0u, 0u, 0u, 0u}) put_word(&r, w);  // db, txn, key dlen/doff/flags
  put_bytes(&r, "keyk", key_claim);
  for (uint32_t w : {0u, 0u, 0u}) put_word(&r, w);  // data dlen/doff/flags
  put_bytes(&r, "data", 4);
  put_word(&r, 0);  // flags
  return r;
}

std::vector<char> env_open_record(uint32_t home_claim) {
  std::vector<char> r;
  put_word(&r, 1);
  put_bytes(&r, "home", home_claim);
  put_word(&r, 0);
  put_word(&r, 0640);
  return r;
}

// The transport's kind of stream: the memory stream's operations, but for
// a word reader of its own that calls the memory stream's.
const XDR::xdr_ops* g_memory_ops = nullptr;
bool_t wrapped_getlong(XDR* xdrs, long* value) { return g_memory_ops->x_getlong(xdrs, value); }

enum class Stream { kAligned, kUnaligned, kWrappedWordReader };

// Decodes record with codec from a memory stream of the given kind, and
// answers whether it decoded; *largest is the largest allocation made
// meanwhile.
bool decode(Stream kind, const std::vector<char>& record, xdrproc_t codec, void* out, size_t* largest) {
  // An unaligned copy makes the runtime pick its unaligned operations.
  std::vector<char> room(record.size() + 4);
  char* at = room.data();
  const uintptr_t misalignment = kind == Stream::kUnaligned ? 1 : 0;
  while ((reinterpret_cast<uintptr_t>(at) & 3) != misalignment) ++at;
  std::memcpy(at, record.data(), record.size());
  XDR xdrs;
  xdrmem_create(&xdrs, at, static_cast<u_int>(record.size()), XDR_DECODE);
  XDR::xdr_ops ops{};
  if (kind == Stream::kWrappedWordReader) {
    g_memory_ops = xdrs.x_ops;
    ops = *xdrs.x_ops;
    ops.x_getlong = wrapped_getlong;
    xdrs.x_ops = &ops;
  }
  g_largest = 0;
  g_watching = true;
  bool decoded = codec(&xdrs, out) != 0;
  g_watching = false;
  *largest = g_largest;
  xdr_destroy(&xdrs);
  return decoded;
}

const Stream kStreams[] = {Stream::kAligned, Stream::kUnaligned, Stream::kWrappedWordReader};
const char* stream_name(Stream s) {
  return s == Stream::kAligned ? "aligned" : s == Stream::kUnaligned ? "unaligned" : "wrapped word reader";
}

TEST(LengthWord, LengthBeyondTheRecordAllocatedItBeforeFailing) {
  ASSERT_TRUE(g_hooked) << "the allocator hook is in place";
  struct Case {
    const char* label;
    uint32_t claim;
  } cases[] = {
      {"near 4 GiB", 0xfffffff0u},
      {"all bits", 0xffffffffu},
      {"one past the record", 28 + 1},
  };
  for (Stream s : kStreams) {
    for (bool lent : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(lent ? "lent" : "not lent");
        if (lent) kestrune_xdr_lend_begin();
        std::vector<char> record = db_put_record(c.claim);
        ASSERT_EQ(record.size(), 52u);
        __db_put_msg msg{};
        size_t largest = 0;
        EXPECT_FALSE(decode(s, record, reinterpret_cast<xdrproc_t>(xdr___db_put_msg), &msg, &largest))
            << stream_name(s) << ", " << c.label;
        EXPECT_LE(largest, record.size()) << stream_name(s) << ", " << c.label << ": allocated before the check";
        EXPECT_EQ(msg.key.key_val, nullptr) << stream_name(s) << ", " << c.label;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_put_msg), reinterpret_cast<char*>(&msg));

        std::vector<char> open = env_open_record(c.claim);
        __env_open_msg open_msg{};
        EXPECT_FALSE(decode(s, open, reinterpret_cast<xdrproc_t>(xdr___env_open_msg), &open_msg, &largest))
            << stream_name(s) << ", text field, " << c.label;
        EXPECT_LE(largest, open.size()) << stream_name(s) << ", text field, " << c.label;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr___env_open_msg), reinterpret_cast<char*>(&open_msg));
        kestrune_xdr_lend_end();
      }
    }
  }
}

TEST(LengthWord, LengthsThatFitDecodeAsBefore) {
  for (Stream s : kStreams) {
    __db_put_msg msg{};
    size_t largest = 0;
    ASSERT_TRUE(decode(s, db_put_record(4), reinterpret_cast<xdrproc_t>(xdr___db_put_msg), &msg, &largest))
        << stream_name(s);
    EXPECT_EQ(std::string(msg.key.key_val, msg.key.key_len), "keyk") << stream_name(s);
    EXPECT_EQ(std::string(msg.data.data_val, msg.data.data_len), "data") << stream_name(s);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_put_msg), reinterpret_cast<char*>(&msg));

    __env_open_msg open_msg{};
    ASSERT_TRUE(decode(s, env_open_record(4), reinterpret_cast<xdrproc_t>(xdr___env_open_msg), &open_msg, &largest))
        << stream_name(s);
    EXPECT_STREQ(open_msg.home, "home") << stream_name(s);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___env_open_msg), reinterpret_cast<char*>(&open_msg));
  }
}

// A memory stream of the given kind over a copy of record of its own, both
// kept for the stream's lifetime.
struct RecordStream {
  RecordStream(Stream kind, const std::vector<char>& record) : room(record.size() + 4) {
    at = room.data();
    const uintptr_t misalignment = kind == Stream::kUnaligned ? 1 : 0;
    while ((reinterpret_cast<uintptr_t>(at) & 3) != misalignment) ++at;
    std::memcpy(at, record.data(), record.size());
    xdrmem_create(&xdrs, at, static_cast<u_int>(record.size()), XDR_DECODE);
    if (kind == Stream::kWrappedWordReader) {
      g_memory_ops = xdrs.x_ops;
      ops = *xdrs.x_ops;
      ops.x_getlong = wrapped_getlong;
      xdrs.x_ops = &ops;
    }
  }
  ~RecordStream() { xdr_destroy(&xdrs); }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  bool holds(const char* p) const { return p >= room.data() && p < room.data() + room.size(); }

  std::vector<char> room;
  char* at = nullptr;
  XDR xdrs{};
  XDR::xdr_ops ops{};
};

bool decode_put(RecordStream* stream, __db_put_msg* msg, size_t* largest) {
  g_largest = 0;
  g_watching = true;
  const bool decoded = xdr___db_put_msg(&stream->xdrs, msg) != 0;
  g_watching = false;
  *largest = g_largest;
  return decoded;
}

// While lent, byte arrays decoded from the first buffer point into it with
// nothing allocated, and freeing them only forgets them (ASan reports a
// free of the record otherwise); a second buffer, and every decode once
// lending ends, get copies as before. A record that ends before a byte
// array's padding still fails.
TEST(LentRecord, ByteArraysPointIntoTheLentRecordOnly) {
  for (Stream s : kStreams) {
    SCOPED_TRACE(stream_name(s));
    const std::vector<char> record = db_put_record(4);
    RecordStream lent(s, record), other(s, record);
    size_t largest = 0;
    kestrune_xdr_lend_begin();
    __db_put_msg msg{}, copied{};
    ASSERT_TRUE(decode_put(&lent, &msg, &largest));
    EXPECT_EQ(largest, 0u) << "nothing allocated";
    EXPECT_EQ(msg.key.key_val, lent.at + 24);
    EXPECT_EQ(std::string(msg.key.key_val, msg.key.key_len), "keyk");
    EXPECT_EQ(msg.data.data_val, lent.at + 44);
    EXPECT_EQ(std::string(msg.data.data_val, msg.data.data_len), "data");
    ASSERT_TRUE(decode_put(&other, &copied, &largest));
    EXPECT_FALSE(other.holds(copied.key.key_val)) << "a second buffer is not lent";
    EXPECT_EQ(std::string(copied.key.key_val, copied.key.key_len), "keyk");
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_put_msg), reinterpret_cast<char*>(&msg));
    EXPECT_EQ(msg.key.key_val, nullptr);
    EXPECT_EQ(msg.data.data_val, nullptr);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_put_msg), reinterpret_cast<char*>(&copied));

    std::vector<char> short_record = db_put_record(4);
    short_record.resize(20);
    put_word(&short_record, 3);
    short_record.insert(short_record.end(), {'a', 'b', 'c'});
    kestrune_xdr_lend_begin();
    RecordStream cut(s, short_record);
    __db_put_msg cut_msg{};
    EXPECT_FALSE(decode_put(&cut, &cut_msg, &largest)) << "no room for the padding";
    EXPECT_EQ(cut_msg.key.key_val, nullptr);
    kestrune_xdr_lend_end();

    // A list's elements too: freeing the list forgets lent bytes.
    std::vector<char> list;
    put_word(&list, 1);
    put_bytes(&list, "abcd", 4);
    put_word(&list, 0);
    kestrune_xdr_lend_begin();
    RecordStream listed(s, list);
    cursor_list_chain chain = nullptr;
    ASSERT_TRUE(xdr_cursor_list_chain(&listed.xdrs, &chain));
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(listed.holds(chain->id_bytes.id_bytes_val));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_cursor_list_chain), reinterpret_cast<char*>(&chain));
    EXPECT_EQ(chain, nullptr);
    kestrune_xdr_lend_end();

    RecordStream after(s, record);
    __db_put_msg own{};
    ASSERT_TRUE(decode_put(&after, &own, &largest));
    EXPECT_FALSE(after.holds(own.key.key_val)) << "lending has ended";
    EXPECT_FALSE(after.holds(own.data.data_val));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_put_msg), reinterpret_cast<char*>(&own));
  }
}

TEST(LengthWord, OtherStreamsAreLeftToTheRuntime) {
  char buf[8] = {};
  XDR encoding;
  xdrmem_create(&encoding, buf, sizeof buf, XDR_ENCODE);
  u_int left = 0;
  EXPECT_FALSE(kestrune_xdr_memory_left(&encoding, &left)) << "an encoding stream";
  XDR decoding;
  xdrmem_create(&decoding, buf, sizeof buf, XDR_DECODE);
  ASSERT_TRUE(kestrune_xdr_memory_left(&decoding, &left));
  EXPECT_EQ(left, sizeof buf);
  // A stream of another kind (its byte reader is not the memory stream's).
  XDR::xdr_ops foreign = *decoding.x_ops;
  foreign.x_getbytes = [](XDR*, char*, u_int) -> bool_t { return FALSE; };
  decoding.x_ops = &foreign;
  EXPECT_FALSE(kestrune_xdr_memory_left(&decoding, &left));
}

}  // namespace
