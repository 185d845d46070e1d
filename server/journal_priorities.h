// Priorities for the journal. Under systemd, standard output and error are
// often a stream to journald, which takes a leading "<N>" on a line as the
// line's syslog priority.
#ifndef KESTRUNE_SERVER_JOURNAL_PRIORITIES_H
#define KESTRUNE_SERVER_JOURNAL_PRIORITIES_H

namespace kestrune {

// When JOURNAL_STREAM names the device and inode of standard error, makes
// stderr a stream that puts "<3>" (error) before each line it writes; when
// it names standard output's, makes stdout one that puts "<6>"
// (informational) before each line. Writes on descriptors 1 and 2 as before
// and changes nothing when the variable is unset or names another file,
// so what the server prints on a terminal or into a file stays as it is.
// Call before anything is written.
void mark_priorities_for_journal();

}  // namespace kestrune

#endif
