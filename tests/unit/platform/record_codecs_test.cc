// The record codecs against wire images built from each record's field
// layout: every record decodes what the layout says, allocates what it
// points to, encodes back to the same bytes and frees cleanly. Two images
// are written out byte by byte, and the list codecs take a million elements.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rpc_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each row erases the record's type: codec and size let one loop decode any record into raw
// storage, and layout lets image_for build the expected bytes without asking the codec. The name
// appears only in failure messages.
struct RecordCodec {
  const char* name;
  xdrproc_t codec;
  size_t size;
  // One letter per field, in wire order: i 32-bit integer, s text,
  // o byte array, d double, C and S lists of 4-byte arrays.
  const char* layout;
};

// Stringizes the type for messages and pastes it onto xdr_ to find its codec, so
// RECORD(__db_sync_msg, "ii") picks xdr___db_sync_msg. The cast drops the record pointer's type,
// which is why the helpers can pass a void pointer.
#define RECORD(type, layout) \
  RecordCodec { #type, reinterpret_cast<xdrproc_t>(xdr_##type), sizeof(type), layout }

// A layout string has to change together with its record. For example "ioo" is a 4-byte integer
// and two byte arrays, so its shortest image is 12 bytes, each empty array still taking a 4-byte
// length.
const RecordCodec kRecords[] = {
    RECORD(__env_cachesize_msg, "iiii"),
    RECORD(__env_cachesize_reply, "i"),
    RECORD(__env_close_msg, "ii"),
    RECORD(__env_close_reply, "i"),
    RECORD(__env_create_msg, "i"),
    RECORD(__env_create_reply, "ii"),
    RECORD(__env_open_msg, "isii"),
    RECORD(__env_open_reply, "i"),
    RECORD(__env_remove_msg, "isi"),
    RECORD(__env_remove_reply, "i"),
    RECORD(__txn_abort_msg, "i"),
    RECORD(__txn_abort_reply, "i"),
    RECORD(__txn_begin_msg, "iii"),
    RECORD(__txn_begin_reply, "ii"),
    RECORD(__txn_commit_msg, "ii"),
    RECORD(__txn_commit_reply, "i"),
    RECORD(__db_close_msg, "ii"),
    RECORD(__db_close_reply, "i"),
    RECORD(__db_create_msg, "ii"),
    RECORD(__db_create_reply, "ii"),
    RECORD(__db_open_msg, "issiii"),
    RECORD(__db_open_reply, "iii"),
    RECORD(__db_remove_msg, "issi"),
    RECORD(__db_remove_reply, "i"),
    RECORD(__db_rename_msg, "isssi"),
    RECORD(__db_rename_reply, "i"),
    RECORD(__db_stat_msg, "ii"),
    RECORD(__db_stat_reply, "iS"),
    RECORD(__db_swapped_msg, "i"),
    RECORD(__db_swapped_reply, "i"),
    RECORD(__db_sync_msg, "ii"),
    RECORD(__db_sync_reply, "i"),
    RECORD(__db_bt_maxkey_msg, "ii"),
    RECORD(__db_bt_maxkey_reply, "i"),
    RECORD(__db_bt_minkey_msg, "ii"),
    RECORD(__db_bt_minkey_reply, "i"),
    RECORD(__db_flags_msg, "ii"),
    RECORD(__db_flags_reply, "i"),
    RECORD(__db_h_ffactor_msg, "ii"),
    RECORD(__db_h_ffactor_reply, "i"),
    RECORD(__db_h_nelem_msg, "ii"),
    RECORD(__db_h_nelem_reply, "i"),
    RECORD(__db_lorder_msg, "ii"),
    RECORD(__db_lorder_reply, "i"),
    RECORD(__db_pagesize_msg, "ii"),
    RECORD(__db_pagesize_reply, "i"),
    RECORD(__db_re_delim_msg, "ii"),
    RECORD(__db_re_delim_reply, "i"),
    RECORD(__db_re_len_msg, "ii"),
    RECORD(__db_re_len_reply, "i"),
    RECORD(__db_re_pad_msg, "ii"),
    RECORD(__db_re_pad_reply, "i"),
    RECORD(__db_del_msg, "iiiiioi"),
    RECORD(__db_del_reply, "i"),
    RECORD(__db_get_msg, "iiiiioiiioi"),
    RECORD(__db_get_reply, "ioo"),
    RECORD(__db_key_range_msg, "iiiiioi"),
    RECORD(__db_key_range_reply, "iddd"),
    RECORD(__db_put_msg, "iiiiioiiioi"),
    RECORD(__db_put_reply, "io"),
    RECORD(__db_cursor_msg, "iii"),
    RECORD(__db_cursor_reply, "ii"),
    RECORD(__db_join_msg, "iCi"),
    RECORD(__db_join_reply, "ii"),
    RECORD(__dbc_close_msg, "i"),
    RECORD(__dbc_close_reply, "i"),
    RECORD(__dbc_count_msg, "ii"),
    RECORD(__dbc_count_reply, "ii"),
    RECORD(__dbc_del_msg, "ii"),
    RECORD(__dbc_del_reply, "i"),
    RECORD(__dbc_dup_msg, "ii"),
    RECORD(__dbc_dup_reply, "ii"),
    RECORD(__dbc_get_msg, "iiiioiiioi"),
    RECORD(__dbc_get_reply, "ioo"),
    RECORD(__dbc_put_msg, "iiiioiiioi"),
    RECORD(__dbc_put_reply, "io"),};

// Writes the most significant byte first, as XDR requires: 0x01020304 goes out as 01 02 03 04. The
// shift is signed so that the loop can end at -8.
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_opaque(Bytes& out, const Bytes& bytes) {
  // The length counts the real bytes and leaves out the padding: "ab" becomes 00 00 00 02 61 62 00
  // 00. Padding by the size of the whole output works because every earlier field also ended on a
  // multiple of four.
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// A wire image of `layout` with values drawn from `rng`.
Bytes image_for(const char* layout, std::mt19937& rng) {
  Bytes out;
  auto some_bytes = [&](bool printable) {
    // Lengths run from 0 to 12, which covers the empty value and every padding remainder. Text
    // keeps to letters because a zero byte inside a string would end it early, and it would then
    // encode shorter than its image.
    Bytes b(rng() % 13);
    for (auto& c : b) c = printable ? static_cast<uint8_t>('a' + rng() % 26) : static_cast<uint8_t>(rng());
    return b;
  };
  for (const char* f = layout; *f != '\0'; ++f) {
    switch (*f) {
      case 'i': put_u32(out, static_cast<uint32_t>(rng())); break;
      case 's': put_opaque(out, some_bytes(true)); break;
      case 'o': put_opaque(out, some_bytes(false)); break;
      case 'd': {
        double d = static_cast<double>(rng() % 1000) / 1000.0;
        uint64_t bits;
        // Copies the bits out without an aliasing violation. The high word goes first, so 0.5,
        // whose bits are 0x3FE0000000000000, is sent as 3F E0 00 00 and then four zero bytes.
        std::memcpy(&bits, &d, sizeof bits);
        put_u32(out, static_cast<uint32_t>(bits >> 32));
        put_u32(out, static_cast<uint32_t>(bits));
        break;
      }
      case 'C':
      case 'S': {
        // A linked list travels as optional pointers: a 1 before each element and a 0 where the
        // next pointer is null. Two elements take 12 bytes each plus the closing 4, so 28, and an
        // empty list is the single zero word.
        unsigned n = rng() % 5;
        for (unsigned k = 0; k < n; ++k) {
          put_u32(out, 1);
          put_opaque(out, Bytes{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
        }
        put_u32(out, 0);
        break;
      }
      default: ADD_FAILURE() << "layout letter " << *f;
    }
  }
  return out;
}

// Decodes `image` into `record` (zero-filled first); answers whether it
// decoded and used every byte.
bool decode(xdrproc_t codec, Bytes image, void* record, size_t size) {
  // XDR decoding allocates where a pointer is null and writes through it otherwise, so stale bytes
  // here would corrupt memory. The zeros also let xdr_free walk a record whose decoding stopped
  // halfway.
  std::memset(record, 0, size);
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(image.data()), static_cast<u_int>(image.size()), XDR_DECODE);
  // Leftover bytes count as failure too, which catches a codec that skips a trailing field. The
  // position is compared only after the codec has succeeded.
  bool ok = codec(&xdrs, record) != 0 && xdr_getpos(&xdrs) == image.size();
  xdr_destroy(&xdrs);
  return ok;
}

// A codec that fails or runs out of capacity yields an empty vector. Every layout has at least one
// field and so at least four bytes, which means a failed encoding can't equal an expected image.
Bytes encode(xdrproc_t codec, void* record, size_t capacity) {
  Bytes out(capacity);
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(out.data()), static_cast<u_int>(capacity), XDR_ENCODE);
  bool ok = codec(&xdrs, record) != 0;
  out.resize(ok ? xdr_getpos(&xdrs) : 0);
  xdr_destroy(&xdrs);
  return out;
}

// Raw storage shared by the two table-driven tests, aligned for any record in the table. Each
// decode overwrites it, so what the previous decode allocated must be freed first.
alignas(16) unsigned char record_area[512];

TEST(RecordCodecs, EveryRecordRoundTripsItsLayout) {
  // The fixed seed makes a failing name and trial repeatable. All rows draw from one generator, so
  // inserting a row changes the images of the rows after it.
  std::mt19937 rng(20261222);
  for (const RecordCodec& r : kRecords) {
    ASSERT_LE(r.size, sizeof record_area) << r.name;
    for (int trial = 0; trial < 20; ++trial) {
      Bytes image = image_for(r.layout, rng);
      ASSERT_TRUE(decode(r.codec, image, record_area, r.size)) << r.name << " trial " << trial;
      // The 64 spare bytes let an encoding that is too long show up as a longer vector, where an
      // exact capacity would only give an empty one.
      EXPECT_EQ(encode(r.codec, record_area, image.size() + 64), image) << r.name << " trial " << trial;
      xdr_free(r.codec, reinterpret_cast<char*>(record_area));
    }
  }
}

TEST(RecordCodecs, EveryCutShortImageFailsAndFreesWhatItDecoded) {
  std::mt19937 rng(7);
  for (const RecordCodec& r : kRecords) {
    Bytes image = image_for(r.layout, rng);
    // XDR data comes in 4-byte units, so each cut falls between units. A 28-byte image is cut at
    // 0, 4 and so on up to 24; the full length is left out because it would decode.
    for (size_t cut = 0; cut < image.size(); cut += 4) {
      Bytes partial(image.begin(), image.begin() + static_cast<long>(cut));
      // A non-fatal check, so the free below still runs if a short image is wrongly accepted.
      EXPECT_FALSE(decode(r.codec, partial, record_area, r.size)) << r.name << " cut at " << cut;
      xdr_free(r.codec, reinterpret_cast<char*>(record_area));  // LeakSanitizer checks this
    }
  }
}

TEST(RecordCodecs, GetRequestWireImage) {
  // db 7, no transaction, key "ab" (no partial window, flags 0), empty data
  // with flag 2 (the server allocates the result), operation flag 22.
  const Bytes image = {
      0, 0, 0, 7,  0, 0, 0, 0,                        // db_id, txn_id
      0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,           // key_dlen, key_doff, key_flags
      0, 0, 0, 2,  'a', 'b', 0, 0,                    // key
      0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 2,           // data_dlen, data_doff, data_flags
      0, 0, 0, 0,                                     // data
      0, 0, 0, 22,                                    // flags
  };
  __db_get_msg msg;
  ASSERT_TRUE(decode(reinterpret_cast<xdrproc_t>(xdr___db_get_msg), image, &msg, sizeof msg));
  EXPECT_EQ(msg.db_id, 7);
  EXPECT_EQ(msg.txn_id, 0);
  ASSERT_EQ(msg.key.key_len, 2u);
  EXPECT_EQ(std::string(msg.key.key_val, 2), "ab");
  EXPECT_EQ(msg.data_flags, 2u);
  EXPECT_EQ(msg.data.data_len, 0u);
  EXPECT_EQ(msg.flags, 22u);
  EXPECT_EQ(encode(reinterpret_cast<xdrproc_t>(xdr___db_get_msg), &msg, 256), image);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_get_msg), reinterpret_cast<char*>(&msg));
}

TEST(RecordCodecs, StatReplyWireImage) {
  // Status 0 and two statistics, each four bytes as they lie in memory.
  uint32_t values[2] = {1, 0x01020304};
  __db_stat_reply reply{};
  // The second element is declared first because the first stores its address. Both live on the
  // stack, so this reply is only encoded and must not go to xdr_free, which would release memory
  // that was never allocated.
  stats_list_element second{{4, reinterpret_cast<char*>(&values[1])}, nullptr};
  stats_list_element first{{4, reinterpret_cast<char*>(&values[0])}, &second};
  reply.stats = &first;
  Bytes expected = {0, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 4};
  // The expected bytes are taken from the values' own memory because byte arrays are not swapped
  // on the wire. On a little-endian machine 0x01020304 is therefore expected as 04 03 02 01.
  const auto* v0 = reinterpret_cast<const uint8_t*>(&values[0]);
  const auto* v1 = reinterpret_cast<const uint8_t*>(&values[1]);
  expected.insert(expected.end(), v0, v0 + 4);
  expected.insert(expected.end(), {0, 0, 0, 1, 0, 0, 0, 4});
  expected.insert(expected.end(), v1, v1 + 4);
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(encode(reinterpret_cast<xdrproc_t>(xdr___db_stat_reply), &reply, 256), expected);

  __db_stat_reply decoded;
  ASSERT_TRUE(decode(reinterpret_cast<xdrproc_t>(xdr___db_stat_reply), expected, &decoded, sizeof decoded));
  ASSERT_NE(decoded.stats, nullptr);
  ASSERT_NE(decoded.stats->next, nullptr);
  EXPECT_EQ(decoded.stats->next->next, nullptr);
  uint32_t got;
  std::memcpy(&got, decoded.stats->next->value.value_val, 4);
  EXPECT_EQ(got, 0x01020304u);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_stat_reply), reinterpret_cast<char*>(&decoded));
}

// A codec that called itself once per element would need a million nested stack frames, whether
// decoding, encoding or freeing.
TEST(RecordCodecs, JoinRequestWithAMillionCursorsDecodesEncodesAndFrees) {
  constexpr unsigned kCount = 1000000;
  Bytes image;
  // The image is 4 bytes of id, 12 for each element, and 4 each for the list end and the flags:
  // 12,000,012 in all, so the buffer never grows.
  image.reserve(16 + kCount * 12);
  put_u32(image, 3);
  for (unsigned k = 0; k < kCount; ++k) {
    put_u32(image, 1);
    // The index fits in three bytes, as the last one is 999,999. No two elements are alike, so a
    // lost or reordered one changes the image.
    put_opaque(image, Bytes{uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), 0});
  }
  // The first zero ends the list and the second is the integer field after it.
  put_u32(image, 0);
  put_u32(image, 0);
  __db_join_msg msg;
  ASSERT_TRUE(decode(reinterpret_cast<xdrproc_t>(xdr___db_join_msg), image, &msg, sizeof msg));
  unsigned n = 0;
  for (cursor_list_element* e = msg.cursor_list; e != nullptr; e = e->next) ++n;
  EXPECT_EQ(n, kCount);
  // The capacity is exactly the image size, so the encoder has no spare byte.
  EXPECT_EQ(encode(reinterpret_cast<xdrproc_t>(xdr___db_join_msg), &msg, image.size()), image);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_join_msg), reinterpret_cast<char*>(&msg));
  // Freeing also clears the list pointer, so the record no longer refers to released nodes.
  EXPECT_EQ(msg.cursor_list, nullptr);
}

}  // namespace
