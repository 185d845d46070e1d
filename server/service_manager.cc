#include "server/service_manager.h"

#include <systemd/sd-daemon.h>

namespace kestrune {

// A manager that cannot be told is no reason to stop serving: the result
// is not examined.
void notify_ready() { (void)sd_notify(0, "READY=1"); }

void notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace kestrune
