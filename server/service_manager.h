// Tells the service manager (systemd, Type=notify) where the server is in
// its life. Without NOTIFY_SOCKET in the environment each call does nothing.
#ifndef KESTRUNE_SERVER_SERVICE_MANAGER_H
#define KESTRUNE_SERVER_SERVICE_MANAGER_H

namespace kestrune {

// "READY=1": every program is registered and calls are served.
void notify_ready();

// "STOPPING=1": the server has begun to shut down.
void notify_stopping();

}  // namespace kestrune

#endif
