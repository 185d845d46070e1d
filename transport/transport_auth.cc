#include "transport/transport_auth.h"

namespace kestrune {

enum auth_stat check_credentials(const opaque_auth& credential, CallCredentials* out) {
  switch (credential.oa_flavor) {
    case AUTH_NONE:
      return AUTH_OK;
    case AUTH_SYS: {
      // The decoder writes into our own storage: a name of at most
      // MAX_MACHINE_NAME bytes and at most NGRPS groups, longer ones fail.
      out->unix_parms.aup_machname = out->machine_name;
      out->unix_parms.aup_gids = out->groups;
      XDR xdrs;
      xdrmem_create(&xdrs, credential.oa_base, credential.oa_length, XDR_DECODE);
      const bool ok = xdr_authunix_parms(&xdrs, &out->unix_parms);
      xdr_destroy(&xdrs);
      return ok ? AUTH_OK : AUTH_BADCRED;
    }
    default:
      return AUTH_REJECTEDCRED;
  }
}

}  // namespace kestrune
