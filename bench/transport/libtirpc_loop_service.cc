// The server as first built on the runtime's own loop, for comparison only:
// this definition of run_service takes the place of the server's own (the
// linker then leaves run_service.cc out of this executable).
#include "server/run_service.h"
#include "server/transport_libtirpc_loop.h"

namespace kestrune {

void run_service() { run_service_on_libtirpc_loop(); }

}  // namespace kestrune
