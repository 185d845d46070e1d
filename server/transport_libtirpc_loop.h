// The runtime's own TCP service loop (svctcp_create, svc_register,
// svc_run), kept so that benchmarks can compare the server's transport with
// it. The server itself never uses it: only a benchmark build links it in
// place of run_service's transport.
#ifndef KESTRUNE_SERVER_TRANSPORT_LIBTIRPC_LOOP_H
#define KESTRUNE_SERVER_TRANSPORT_LIBTIRPC_LOOP_H

namespace kestrune {

// As run_service, with the same three messages and exit status, but served
// by the runtime's loop.
[[noreturn]] void run_service_on_libtirpc_loop();

}  // namespace kestrune

#endif
