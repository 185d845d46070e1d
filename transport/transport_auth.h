// Credential checks of calls that reach the server's own transport: the
// flavors the runtime's server side accepts without a security context.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_AUTH_H
#define KESTRUNE_TRANSPORT_TRANSPORT_AUTH_H

#include <rpc/rpc.h>

namespace kestrune {

// Storage for one call's decoded credentials; lives on the stack of the
// call's service, so nothing here is allocated.
struct CallCredentials {
  authunix_parms unix_parms{};
  char machine_name[MAX_MACHINE_NAME + 1] = {};
  gid_t groups[NGRPS] = {};
};

// AUTH_OK for AUTH_NONE and for an AUTH_SYS credential that decodes within
// its length and the protocol's bounds (decoded into *out, which then backs
// the request's rq_clntcred); AUTH_BADCRED for an AUTH_SYS credential that
// does not; AUTH_REJECTEDCRED for every other flavor, as the runtime's own
// service loop answers a flavor it holds no context for.
enum auth_stat check_credentials(const opaque_auth& credential, CallCredentials* out);

}  // namespace kestrune

#endif
