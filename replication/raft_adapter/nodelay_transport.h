// The engine's TCP transport with TCP_NODELAY on every connection. The
// engine's own transport leaves Nagle's algorithm on, so that a follower's
// small acknowledgement waits for the delayed ACK of the leader's previous
// segment: pipelined replication then stalls about 40 ms per round. This
// wraps that transport through the public transport interface and sets the
// option on each stream it hands over, accepted or connected. It also closes
// every connection from an address that is not a member's, when it is told
// the members' addresses, before the engine takes a message from it: the
// engine's own transport, which has read only the connection's handshake by
// then, takes any connection for a member.
#ifndef KESTRUNE_REPLICATION_RAFT_ADAPTER_NODELAY_TRANSPORT_H
#define KESTRUNE_REPLICATION_RAFT_ADAPTER_NODELAY_TRANSPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "raft_api.h"

namespace kestrune::replication {

struct NodelayTransport {
  struct raft_uv_transport outer{};  // what the engine's I/O is given
  struct raft_uv_transport inner{};  // the engine's TCP transport
  raft_uv_accept_cb accept_cb = nullptr;
  raft_uv_transport_close_cb close_cb = nullptr;
  bool inner_ready = false;
  // The IP addresses (as inet_ntop writes them; IPv4 for IPv4-mapped ones)
  // that connections may come from; empty: any.
  std::vector<std::string> accept_from;
  // Also lets in an address this says is a member's (the members added
  // since start-up); null: none.
  bool (*is_member_ip)(void* context, const std::string& ip) = nullptr;
  void* member_context = nullptr;
  uint64_t refused = 0;  // connections closed for their address
};

// Sets up *t on loop. 0, or the engine's status (RAFT_NOMEM).
int nodelay_transport_init(NodelayTransport* t, uv_loop_t* loop);
// Frees what the inner transport allocated: after the engine closed the
// transport (its close callback ran), or when it was never handed over.
void nodelay_transport_release(NodelayTransport* t);

}  // namespace kestrune::replication

#endif
