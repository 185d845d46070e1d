// How results land in the caller's Datum and how they are taken back: the
// record-flag rules, and the checks an item passes before it is sent.
#include "datum_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrune::remote {
namespace {

// Takes exactly size bytes, so zero bytes inside a result count and no terminator is needed.
std::string bytes_of(const Datum& d) { return std::string(static_cast<const char*>(d.data), d.size); }

// A reply field as the runtime decodes it: a malloc'd block, or none when
// empty. Frees what the placement left in it, as the reply's release does.
class Field {
 public:
  explicit Field(const std::string& bytes) : len_(static_cast<u_int>(bytes.size())) {
    // An empty field stays null with length 0, so taken() holds for it from the start; only a
    // field with bytes can show a takeover.
    if (len_ > 0) {
      val_ = static_cast<char*>(std::malloc(len_));
      std::memcpy(val_, bytes.data(), len_);
    }
  }
  // Frees whatever val_ holds by now. A placement that takes the block must therefore clear the
  // pointer, or the block would be freed here and again by its new owner.
  ~Field() { std::free(val_); }
  // Hands out the addresses of both members, not their values, so that the placement can clear
  // them when it takes the block.
  ReplyField field() { return ReplyField{&val_, &len_}; }
  bool taken() const { return val_ == nullptr && len_ == 0; }

 private:
  char* val_ = nullptr;
  u_int len_;
};

TEST(PlacedResult, NoFlagsHandsTheReplysBlockToTheHandleOnKeep) {
  HandleBytes own;
  Datum d{};
  Field f("hello");
  {
    // The inner scope ends the placement before the checks, so the reads below prove that the
    // bytes outlive it. own is declared outside for the same reason.
    PlacedResult placed(&d);
    ASSERT_EQ(placed.place(f.field()), 0);
    placed.keep(&own);
  }
  EXPECT_TRUE(f.taken()) << "taken over, not copied";
  EXPECT_EQ(bytes_of(d), "hello") << "the bytes live in the handle after the placement is gone";
  Datum empty{};
  Field none("");
  PlacedResult placed(&empty);
  ASSERT_EQ(placed.place(none.field()), 0);
  EXPECT_NE(empty.data, nullptr) << "an empty result still points somewhere";
}

TEST(PlacedResult, MallocGivesTheCallerABlockOfItsOwn) {
  HandleBytes own;
  char input[] = "in";
  for (const char* bytes : {"", "abc"}) {
    Datum d{};
    // Starting from a non-null pointer shows up a placement that leaves data alone when the result
    // is empty; the free() below would then hit a stack array.
    d.data = input;
    d.flags = KDB_DBT_MALLOC;
    Field f(bytes);
    {
      PlacedResult placed(&d);
      ASSERT_EQ(placed.place(f.field()), 0) << bytes;
      placed.keep(&own);
    }
    EXPECT_NE(d.data, static_cast<void*>(input)) << "an empty result must still be a fresh block: '" << bytes << "'";
    EXPECT_EQ(bytes_of(d), bytes);
    // own is still alive here, so the block must belong to the caller alone even though keep() was
    // given the handle's memory.
    std::free(d.data);  // ASan reports a leak or a double free here
  }
}

TEST(PlacedResult, UsermemCopiesOrReportsTheLengthNeeded) {
  HandleBytes own;
  char buf[4] = {'x', 'x', 'x', 'x'};
  struct Case {
    const char* label;
    u_int ulen;
    const char* bytes;
    int rc;
  } cases[] = {
      {"fits exactly", 4, "wxyz", 0},
      {"fits with room", 4, "wx", 0},
      {"empty result", 4, "", 0},
      {"too small", 3, "wxyz", ENOMEM},
      {"no room at all", 0, "w", ENOMEM},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so that bytes copied by one case cannot pass for those of the next
    // and an untouched buffer can be recognised.
    std::memset(buf, 'x', sizeof buf);
    Datum d{};
    d.data = buf;
    d.ulen = c.ulen;
    d.flags = KDB_DBT_USERMEM;
    Field f(c.bytes);
    PlacedResult placed(&d);
    EXPECT_EQ(placed.place(f.field()), c.rc) << c.label;
    // Called after ENOMEM too: a placement that is not kept puts the old size back, and the caller
    // would lose the length needed. With ulen 3 and "wxyz", size must stay 4.
    placed.keep(&own);
    EXPECT_EQ(d.data, static_cast<void*>(buf)) << c.label << ": the caller's buffer stays";
    EXPECT_EQ(d.size, std::strlen(c.bytes)) << c.label << ": size is the length, also the length needed";
    if (c.rc == 0) {
      EXPECT_EQ(std::memcmp(buf, c.bytes, d.size), 0) << c.label;
    } else {
      EXPECT_EQ(std::memcmp(buf, "xxxx", 4), 0) << c.label << ": nothing written";
    }
  }
}

TEST(PlacedResult, NotKeptGivesBackWhatTheCallerHad) {
  char input[] = "input";
  char room[8];
  HandleBytes own;
  for (uint32_t flags : {0u, KDB_DBT_MALLOC, KDB_DBT_USERMEM}) {
    Datum d{};
    d.flags = flags;
    d.data = flags == KDB_DBT_USERMEM ? static_cast<void*>(room) : static_cast<void*>(input);
    // The old size of 5 differs from the 6 bytes of "result", so a missing restore is visible. The
    // 6 bytes also fit the 8 of room, so placing succeeds under all three flag values.
    d.size = 5;
    d.ulen = sizeof room;
    void* before = d.data;
    {
      Field f("result");
      PlacedResult placed(&d);
      ASSERT_EQ(placed.place(f.field()), 0) << flags;
      EXPECT_EQ(d.size, 6u) << flags;
    }  // the operation failed later: ASan reports a block that leaks
    // For usermem the pointer never moved, so only the size has to go back from 6 to 5; what room
    // holds afterwards is not checked.
    EXPECT_EQ(d.data, before) << flags;
    EXPECT_EQ(d.size, 5u) << flags;
  }
}

// A null pointer is accepted only together with size 0: the same null with size 3 is refused, as
// there is nothing to read the three bytes from.
TEST(CheckItem, RefusesWhatTheEmbeddedLibraryRefuses) {
  char b[] = "k";
  struct Case {
    const char* label;
    void* data;
    uint32_t size;
    uint32_t flags;
    int rc;
  } cases[] = {
      {"plain", b, 1, 0, 0},
      {"empty with no bytes", nullptr, 0, 0, 0},
      {"every known flag but one of the memory pair", b, 1, KDB_DBT_USERMEM | KDB_DBT_PARTIAL, 0},
      {"unknown flag bit", b, 1, 0x8, EINVAL},
      {"malloc with usermem", b, 1, KDB_DBT_USERMEM | KDB_DBT_MALLOC, EINVAL},
      {"size without bytes", nullptr, 3, 0, EINVAL},
  };
  for (const Case& c : cases) {
    Datum d{};
    d.data = c.data;
    d.size = c.size;
    d.flags = c.flags;
    EXPECT_EQ(check_item(&d), c.rc) << c.label;
  }
  // A missing Datum is answered with an error, not dereferenced.
  EXPECT_EQ(check_item(nullptr), EINVAL);
}

TEST(InputBytes, SendsSizeBytesAsTheEmbeddedLibraryReadsThem) {
  char buf[8] = "abcdefg";
  Datum d{};
  d.data = buf;
  d.size = 3;
  d.ulen = 0;  // room for results only: an input's length is its size
  d.flags = KDB_DBT_USERMEM;
  EXPECT_EQ(input_bytes(&d).len, 3u);
  // size is still 3 here, so the length of 0 comes from the null pointer alone.
  d.data = nullptr;
  EXPECT_EQ(input_bytes(&d).len, 0u) << "no bytes behind a null pointer";
  EXPECT_EQ(input_bytes(nullptr).len, 0u);
}

// bound is the longest the result can be, UINT32_MAX when that is unknown. A partial read returns
// at most dlen bytes, so dlen counts instead: 4 fits a ulen of 4, 5 does not. A null buffer
// matters only if a byte could be written, hence the empty window passes.
TEST(MayNotFit, OnlyUsermemWithTooLittleRoom) {
  char buf[4];
  struct Case {
    const char* label;
    uint32_t flags;
    void* data;
    uint32_t ulen;
    uint32_t dlen;
    uint32_t bound;
    bool want;
  } cases[] = {
      {"handle memory", 0, nullptr, 0, 0, UINT32_MAX, false},
      {"malloc", KDB_DBT_MALLOC, nullptr, 0, 0, UINT32_MAX, false},
      {"usermem, unknown length", KDB_DBT_USERMEM, buf, 4, 0, UINT32_MAX, true},
      {"usermem, a record number in room for one", KDB_DBT_USERMEM, buf, 4, 0, 4, false},
      {"usermem, a record number in less", KDB_DBT_USERMEM, buf, 3, 0, 4, true},
      {"usermem, null buffer", KDB_DBT_USERMEM, nullptr, 4, 0, 4, true},
      {"partial window within the room", KDB_DBT_USERMEM | KDB_DBT_PARTIAL, buf, 4, 4, UINT32_MAX, false},
      {"empty partial window, no buffer", KDB_DBT_USERMEM | KDB_DBT_PARTIAL, nullptr, 0, 0, UINT32_MAX, false},
      {"partial window past the room", KDB_DBT_USERMEM | KDB_DBT_PARTIAL, buf, 4, 5, UINT32_MAX, true},
  };
  for (const Case& c : cases) {
    Datum d{};
    d.flags = c.flags;
    d.data = c.data;
    d.ulen = c.ulen;
    d.dlen = c.dlen;
    EXPECT_EQ(may_not_fit(&d, c.bound), c.want) << c.label;
  }
}

}  // namespace
}  // namespace kestrune::remote
