// A member's snapshot of its homes: taken from every home, restored into
// another member's homes it leaves them with the same records and applied
// index; an image that does not check out replaces nothing.
#include "server/replica_snapshots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <kestrune/internal/replica.h>

#include <map>
#include <string>
#include <vector>

#include "platform/library.h"

namespace kestrune {
namespace {

using Records = std::map<std::string, std::string>;

// A member's homes, each in a directory of its own.
class Member {
 public:
  // All homes sit under one temporary root, so the destructor can remove them together. Each
  // directory must exist before open_member_home runs, and the home is pushed only afterwards so
  // that the vector's copy carries the opened environment.
  explicit Member(const std::vector<std::string>& names) {
    char dir[] = "/tmp/replica-snapshots-XXXXXX";
    root_ = ::mkdtemp(dir);
    for (const std::string& name : names) {
      SnapshotHome home{name, root_ + "/" + name, nullptr};
      EXPECT_EQ(::mkdir(home.directory.c_str(), 0700), 0);
      EXPECT_EQ(open_member_home(&home), 0);
      homes.push_back(home);
    }
  }
  ~Member() {
    // Environments are closed through the vector as it stands now, and before their files are
    // removed.
    for (SnapshotHome& home : homes) (void)library_env_close(home.env, 0);
    std::string rm = "rm -rf " + root_;
    (void)::system(rm.c_str());
  }
  void put(size_t home, const std::string& k, const std::string& v) {
    Database* db = open_db(home);
    Datum key{}, data{};
    key.data = const_cast<char*>(k.data());
    key.size = static_cast<uint32_t>(k.size());
    data.data = const_cast<char*>(v.data());
    data.size = static_cast<uint32_t>(v.size());
    EXPECT_EQ(db->put(nullptr, &key, &data, 0), 0);
    db->close(0);
  }
  Records records(size_t home) {
    Records out;
    Database* db = open_db(home);
    Cursor* c = nullptr;
    EXPECT_EQ(db->cursor(nullptr, &c, 0), 0);
    Datum k{}, d{};
    while (c->get(&k, &d, KDB_NEXT) == 0) {
      out[std::string(static_cast<char*>(k.data), k.size)] = std::string(static_cast<char*>(d.data), d.size);
    }
    c->close();
    db->close(0);
    return out;
  }
  // Looks the environment up in homes at the time of the call, so after a restore it asks whatever
  // environment the vector then holds.
  uint64_t applied(size_t home) {
    uint64_t index = 0;
    EXPECT_EQ(kdb_replica_applied_index(homes[home].env, &index), 0);
    return index;
  }
  std::vector<SnapshotHome> homes;

 private:
  // Opens a new handle for each use, which the caller closes before returning, so no database
  // handle of the test stays open across a snapshot or restore. KDB_CREATE lets records() read a
  // home never written to as empty.
  Database* open_db(size_t home) {
    Database* db = nullptr;
    EXPECT_EQ(db_create(&db, homes[home].env, 0), 0);
    EXPECT_EQ(db->open("s.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
    return db;
  }
  std::string root_;
};

TEST(ReplicaSnapshots, ARestoredMemberHoldsWhatTheSnapshotTook) {
  Member leader({"alpha", "beta"}), lagging({"alpha", "beta"});
  leader.put(0, "a", "1");
  leader.put(1, "b", std::string(100000, 'x'));
  // Applies index 41 with no writes, which gives alpha a known applied index for the image to
  // carry.
  ASSERT_EQ(kdb_replica_apply(leader.homes[0].env, 41, nullptr, 0), 0);
  // A restore replaces the home's contents, it does not merge: the exact comparison below fails if
  // this record survives.
  lagging.put(0, "stale", "gone after the restore");
  HomeSnapshots taken(&leader.homes), restored(&lagging.homes);
  std::string image;
  ASSERT_EQ(taken.snapshot(&image), 0);
  // Written after the image was taken, so it must be missing from the restored home.
  leader.put(0, "after", "not in the image");
  ASSERT_EQ(restored.restore(image), 0);
  EXPECT_EQ(lagging.records(0), (Records{{"a", "1"}}));
  EXPECT_EQ(lagging.records(1), (Records{{"b", std::string(100000, 'x')}}));
  EXPECT_EQ(lagging.applied(0), 41u) << "replay goes on after the snapshot's index";
  lagging.put(0, "c", "the restored home takes writes");
  // The two records are "a" from the image and the new "c".
  EXPECT_EQ(lagging.records(0).size(), 2u);
}

TEST(ReplicaSnapshots, AnImageThatDoesNotCheckOutReplacesNothing) {
  // The home of the second member has a different name, so its image is well formed but does not
  // fit the lagging member.
  Member leader({"alpha"}), other({"other"}), lagging({"alpha"});
  leader.put(0, "a", "1");
  other.put(0, "o", "1");
  lagging.put(0, "kept", "1");
  std::string image, foreign;
  ASSERT_EQ(HomeSnapshots(&leader.homes).snapshot(&image), 0);
  ASSERT_EQ(HomeSnapshots(&other.homes).snapshot(&foreign), 0);
  std::string flipped = image;
  flipped[flipped.size() / 2] ^= 1;
  HomeSnapshots restored(&lagging.homes);
  // In turn: one bit flipped in the middle, the last byte missing, an image of another home, and
  // four bytes with nothing after them. All run against the same member, so damage done by any one
  // of them would show in the final comparison.
  for (const std::string& bad : {flipped, image.substr(0, image.size() - 1), foreign, std::string("KRS1")}) {
    EXPECT_EQ(restored.restore(bad), EINVAL);
  }
  EXPECT_EQ(lagging.records(0), (Records{{"kept", "1"}}));
}

}  // namespace
}  // namespace kestrune
