// The engine's C headers, for this folder's sources only. They carry no
// extern "C" guards of their own. In C++ a name that is both a struct and a
// function (raft_apply, raft_barrier) needs the struct keyword for the type.
#ifndef KESTRUNE_REPLICATION_RAFT_ADAPTER_RAFT_API_H
#define KESTRUNE_REPLICATION_RAFT_ADAPTER_RAFT_API_H

#include <uv.h>

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#endif
