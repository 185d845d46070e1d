// The log file (-L): one line naming the server, its process id and its
// start time, written once at start-up and never updated or removed.
#ifndef KESTRUNE_SERVER_LOG_FILE_H
#define KESTRUNE_SERVER_LOG_FILE_H

namespace kestrune {

// Creates or truncates `path` and writes "NAME: PID CTIME" (ctime's text
// ends the line). Answers 0, or 1 after "NAME: PATH: strerror\n" on standard
// error when the file cannot be opened or closed.
int write_log_file(const char* name, const char* path);

}  // namespace kestrune

#endif
