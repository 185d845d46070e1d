// Hot backups served by the administration program: each session copies one
// committed snapshot of a home (env_copy_write, store.h) on a thread of its
// own into a pipe, and the service loop hands the pipe's bytes to the
// client chunk by chunk. The loop never waits for the copy: a chunk answers
// what the pipe holds, or "wait" when it holds nothing yet, and the copy
// thread waits (on the full pipe) for the client instead, so a backup
// costs the other clients only the copying of its chunks.
//
// Nothing here touches a client-supplied path: a home is found by its
// registered short name, and the copy goes nowhere but into the pipe.
#ifndef KESTRUNE_ADMIN_BACKUP_SESSIONS_H
#define KESTRUNE_ADMIN_BACKUP_SESSIONS_H

#include <cstdint>

#include "admin_records.h"

namespace kestrune {

// Backups that may run at once; a further begin answers EBUSY.
constexpr unsigned kMaxBackups = 2;
// A session that no call names for this long (on clock_now, in seconds) is
// ended by the next sweep.
constexpr int64_t kBackupIdleSeconds = 60;

// Starts a backup of the home registered under `home`. 0 with *session and
// *data_bytes (the size of the home's data file now) set; ERR_UNKNOWN_HOME
// for a null or unknown name; EBUSY when kMaxBackups sessions are live or
// ended with their copy thread not yet stopped; ENOMEM (no
// memory, or the home's open transactions hold every read snapshot they
// may); or the errno value or library code of opening the home, making the
// pipe or starting the thread.
int backup_begin(const char* home, uint32_t* session, uint64_t* data_bytes);

// Fills *reply with the next bytes of `session` (at most max_bytes; 0 or
// above KESTRUNE_ADMIN_CHUNK_MAX means KESTRUNE_ADMIN_CHUNK_MAX), which
// must start at `offset`, the bytes answered so far. reply->status is 0
// with the state set (BACKUP_DONE ends the session), ERR_UNKNOWN_ID for a
// session not live, EINVAL for another offset (the session lives on), or
// the copy's failure, which ends the session. The data points into the
// session's buffer and stays valid until the next call of this module.
// Never waits for the copy.
void backup_chunk(uint32_t session, uint64_t offset, uint32_t max_bytes, admin_backup_chunk_reply* reply);

// Ends `session` before its end: 0, or ERR_UNKNOWN_ID.
int backup_end(uint32_t session);

// Ends the sessions idle for kBackupIdleSeconds or more, and frees those
// whose copy thread has stopped since they were ended. Cheap when there is
// none; the service runs it at the end of every turn.
void backup_sweep();

// The first second (on clock_now) at which backup_sweep ends a live
// session, or -1 when none is live. An idle server wakes for it.
int64_t backup_sweep_due();

// Ends every session and waits up to `wait_ms` for their threads (server
// shutdown). A thread that has not stopped by then is left to the
// process's exit.
void backup_cancel_all(int wait_ms);

// Sessions live now, and those ended whose thread has not yet stopped.
unsigned backup_live_count();
unsigned backup_retiring_count();

}  // namespace kestrune

#endif
