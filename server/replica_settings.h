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
};

}  // namespace kestrune

#endif
