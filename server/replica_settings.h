// What the [replication] table of the configuration file sets
// (server/replica_config.h reads it): this member of a replica set and the
// others.
#ifndef KESTRUNE_SERVER_REPLICA_SETTINGS_H
#define KESTRUNE_SERVER_REPLICA_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

struct ReplicaPeerConfig {
  uint64_t id = 0;
  std::string address;  // "host:port"
};

struct ReplicationConfig {
  uint64_t id = 0;
  std::string address;
  std::string data_dir;
  std::vector<ReplicaPeerConfig> peers;  // the other members
  bool join = false;
  // Entries applied between two snapshots, and kept in the log behind one
  // for members that lag a little.
  uint32_t snapshot_threshold = 8192;
  uint32_t snapshot_trailing = 8192;
};

}  // namespace kestrune

#endif
