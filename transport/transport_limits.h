// The fixed limits of the RPC transport. They bound what one connection can
// make the server hold, and how long it can keep a record half-sent.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_LIMITS_H
#define KESTRUNE_TRANSPORT_TRANSPORT_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace kestrune {

struct TransportLimits {
  // A call record (all fragments together) longer than this closes its
  // connection: the largest request a client may send. The server sets it
  // to the protocol's record limit, which also bounds the records a partial
  // write may make the store build.
  size_t max_record_bytes = size_t{64} << 20;
  // A reply that encodes to more than this is refused (svc_sendreply fails,
  // so the dispatcher answers SYSTEM_ERR instead).
  size_t max_reply_bytes = size_t{256} << 20;
  // Once this many reply bytes wait for a connection, the server stops
  // reading and serving its further calls (those already read ahead too)
  // until the client has read some: a client that never reads its replies
  // holds at most this much (plus one reply).
  size_t pause_reading_bytes = size_t{1} << 20;
  // A reply that would make the connection's unsent bytes exceed this is
  // refused and the connection is closed.
  size_t max_unsent_bytes = size_t{320} << 20;
  // The records of all connections together (those still arriving and
  // those waiting to be served) may hold this much; a record buffer of at
  // most keep_buffer_bytes counts for nothing, so small calls are always
  // taken. A connection whose record would take the total past this is
  // closed: half-sent large records cannot exhaust the host, and four
  // records of the largest size still arrive side by side.
  size_t record_budget_bytes = size_t{256} << 20;
  // A connection that stays inside one incomplete record for this long is
  // closed: a stalled or trickling client holds its buffers no longer. So
  // is one whose record, counted against the record budget, has waited
  // this long to be served because its client reads no replies.
  int64_t record_assembly_ms = 120'000;
  // Buffers larger than this are released once the record or the replies
  // that needed them are done, so idle connections stay small: at most
  // three such buffers each (record, read-ahead, replies). Most calls and
  // replies fit, so they cost no allocation.
  size_t keep_buffer_bytes = size_t{8} << 10;
  // A turn of the loop serves at most this many calls of one connection
  // (at least one), so that a client with many calls in flight waits its
  // turn behind the others like everyone else, while its replies still
  // leave together.
  size_t calls_per_turn = 16;
  // A connection whose TLS handshake has not finished this long after its
  // STARTTLS reply was queued is closed: a peer that stalls in the
  // handshake holds its session no longer.
  int64_t tls_handshake_ms = 10'000;
  // While descriptors run out, accepting pauses this long between attempts.
  int64_t accept_pause_ms = 100;
};

}  // namespace kestrune

#endif
