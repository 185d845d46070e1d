// A replica set member's snapshots: every home's compacted copy (what a
// backup takes), one after the other in one image, which the consensus
// engine keeps, sends to a member that lags too far behind its log, and
// gives back on a restart.
//
// Image (integers little-endian):
//   "KRS1", u32 homes, per home: u32 name bytes, name, u64 data bytes, the
//   home's data.mdb; then u32 crc32c of everything before it.
//
// The engine holds an image in memory whole: a replicated home must fit in
// memory several times over (docs/REPLICATION.md).
#ifndef KESTRUNE_SERVER_REPLICA_SNAPSHOTS_H
#define KESTRUNE_SERVER_REPLICA_SNAPSHOTS_H

#include <kestrune/store.h>

#include <string>
#include <string_view>
#include <vector>

#include "replication/replica_loop/replica_loop.h"

namespace kestrune {

// One home of the member: its name (the same on every member) and
// directory, and the member's own open handle on it.
struct SnapshotHome {
  std::string name;
  std::string directory;
  Environment* env = nullptr;
};

// Opens home->env, the member's own handle on the home, with the home's map
// ceiling (else the server's). 0, or the store's failure.
int open_member_home(SnapshotHome* home);

class HomeSnapshots : public replication::ReplicaStore {
 public:
  // homes outlives this; restore replaces the handles in it.
  explicit HomeSnapshots(std::vector<SnapshotHome>* homes) : homes_(homes) {}

  // The copies of every home in *image. 0, or the copy's failure.
  int snapshot(std::string* image) override;
  // Replaces every home's data file by its copy in image, each while the
  // home is closed: first every handle clients hold ends (a member that
  // restores does not lead). EINVAL for an image that does not check out
  // or names other homes than this member's, with nothing replaced. A
  // failure once a home is closed ends the process with a message: the
  // member restores the snapshot again when restarted.
  int restore(std::string_view image) override;

 private:
  std::vector<SnapshotHome>* homes_;
};

}  // namespace kestrune

#endif
