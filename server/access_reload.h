// Re-reading the access file on SIGHUP. The signal is not handled inside a
// signal handler: it stays blocked and arrives through a descriptor that
// the service loop watches, so the rules change between two calls, never
// in the middle of one. Rights are recorded on handles as they are opened,
// so the new rules apply to handles opened after; those already open keep
// what they were given.
#ifndef KESTRUNE_SERVER_ACCESS_RELOAD_H
#define KESTRUNE_SERVER_ACCESS_RELOAD_H

#include "transport/rpc_transport.h"

namespace kestrune {

// Blocks SIGHUP in the calling thread, before any other thread starts (they
// inherit the mask), and answers a descriptor (non-blocking, close-on-exec)
// readable while it is pending; the caller owns it. -1 when the mask or the
// descriptor cannot be set up (errno says why); the mask is then as it was.
int open_hangup_signal();

// Makes the transport re-read the access file each time `hangup_fd` (from
// open_hangup_signal) is readable: the file the settings name
// (platform/settings.h access_file) replaces the rules in force, with one
// line on standard output in verbose mode; a file that does not read leaves
// them as they were, with "PATH:LINE: reason" and what stays in force on
// standard error. With no access file named (none, or the configuration
// file's grants), the signal changes nothing. 0, or the transport's errno
// value.
int reload_access_on_hangup(RpcTransport& transport, int hangup_fd);

}  // namespace kestrune

#endif
