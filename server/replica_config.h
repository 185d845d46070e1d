// The [replication] table of the configuration file: a server that names
// peers there is a member of a replica set; without the table it serves on
// its own, exactly as it always has.
//
//   [replication]
//   id = 1                               # this member, non-zero, unique in the set
//   address = "10.0.0.1:7100"            # where it listens for the other members
//   data_dir = "/var/lib/kestrune/raft"  # the consensus log and snapshots
//   peers = [ { id = 2, address = "10.0.0.2:7100" },
//             { id = 3, address = "10.0.0.3:7100" } ]
//   join = false                         # true: a new member that the leader adds
//   snapshot_threshold = 8192            # entries between two snapshots
//   snapshot_trailing = 8192             # entries kept in the log behind one
//
// Only the server's configuration reader includes this header: it brings in
// the TOML parser.
#ifndef KESTRUNE_SERVER_REPLICA_CONFIG_H
#define KESTRUNE_SERVER_REPLICA_CONFIG_H

#include <string>

#include "server/replica_settings.h"
#include "toml_file.h"

namespace kestrune {

// Reads the [replication] table `node` into *config. False with *error set
// to "PATH:LINE: reason" for a key that is unknown, missing or of the wrong
// type, an id of 0 or one that two members share, an address that is not
// "host:port" (with a port from 1 to 65535) or that two members share, or
// a table without peers.
bool read_replication_table(const toml::node& node, const std::string& path, ReplicationConfig* config,
                            std::string* error);

}  // namespace kestrune

#endif
