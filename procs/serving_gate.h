// Whether the database program's calls are served here now. Always on a
// server of its own; on a member of a replica set, only while it leads the
// set and has applied everything committed before its leadership: every
// other call that works on a handle, or makes one, answers ERR_NOT_LEADER.
#ifndef KESTRUNE_PROCS_SERVING_GATE_H
#define KESTRUNE_PROCS_SERVING_GATE_H

namespace kestrune {

// Installs the test (null: every call is served). Before the first call.
void set_serving_gate(bool (*serving)());

// 0 when calls are served now, else ERR_NOT_LEADER.
int serving_refusal();

}  // namespace kestrune

#endif
