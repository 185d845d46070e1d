// The administration program's membership procedure
// (KESTRUNE_ADMIN_REPLICA_CHANGE): a replica set's leader adds or removes a
// member on an operator's word.
#ifndef KESTRUNE_SERVER_REPLICA_CHANGE_H
#define KESTRUNE_SERVER_REPLICA_CHANGE_H

#include "admin_records.h"

namespace kestrune {

// Starts the change (server/replica_member.h) and answers its status in
// static storage: EACCES without admin on the server, EINVAL on a server
// outside a replica set, else replica_member_add's or _remove's answer.
int* admin_replica_change_entry(admin_replica_change_args* args);

}  // namespace kestrune

#endif
