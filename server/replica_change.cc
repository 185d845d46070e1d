/*
 * Checks the caller's right, then that the server belongs to a replica set, before passing the
 * change on; a null address becomes an empty string, which replica_member_add answers with EINVAL.
 */
#include "server/replica_change.h"

#include <cerrno>
#include <string>

#include "handles/caller_rights.h"
#include "server/replica_member.h"

namespace kestrune {

int* admin_replica_change_entry(admin_replica_change_args* args) {
  static int status;
  if ((status = caller_require(caller_rights_on_server())) != 0) return &status;
  if (!replica_member_configured()) {
    status = EINVAL;
  } else if (args->remove) {
    status = replica_member_remove(args->id);
  } else {
    status = replica_member_add(args->id, args->address != nullptr ? args->address : "");
  }
  return &status;
}

}  // namespace kestrune
