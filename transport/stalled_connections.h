// The connections' deadlines: one that holds a record it has not finished
// (or whose served call's replies it does not read) for longer than the
// record assembly limit, and one that has not finished its TLS handshake in
// time, is closed. The loop and every I/O thread keep their own connections
// by deadline, the same way.
#ifndef KESTRUNE_TRANSPORT_STALLED_CONNECTIONS_H
#define KESTRUNE_TRANSPORT_STALLED_CONNECTIONS_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "transport/connection.h"
#include "transport/transport_limits.h"

namespace kestrune {

using ByDeadline = std::set<std::pair<int64_t, Connection*>>;

// Starts or ends connection's deadlines as it is now assembling a record or
// handshaking (or no longer), at now on the transport's clock.
inline void track_deadlines(Connection* connection, ByDeadline* assembling, ByDeadline* handshaking,
                            const TransportLimits& limits, int64_t now) {
  const bool in_record = connection->assembling();
  if (in_record && connection->assembly_deadline < 0) {
    connection->assembly_deadline = now + limits.record_assembly_ms;
    assembling->emplace(connection->assembly_deadline, connection);
  } else if (!in_record && connection->assembly_deadline >= 0) {
    assembling->erase({connection->assembly_deadline, connection});
    connection->assembly_deadline = -1;
  }
  const bool in_handshake = connection->handshaking();
  if (in_handshake && connection->handshake_deadline < 0) {
    connection->handshake_deadline = now + limits.tls_handshake_ms;
    handshaking->emplace(connection->handshake_deadline, connection);
  } else if (!in_handshake && connection->handshake_deadline >= 0) {
    handshaking->erase({connection->handshake_deadline, connection});
    connection->handshake_deadline = -1;
  }
}

// Fails or refuses, with the reason in its line, each connection of
// assembling and handshaking whose deadline is at or before now, and hands
// it to close, which must take it out of its set.
template <typename Close>
void close_past_deadline(const ByDeadline& assembling, const ByDeadline& handshaking, const TransportLimits& limits,
                         int64_t now, Close close) {
  while (!assembling.empty() && assembling.begin()->first <= now) {
    Connection* connection = assembling.begin()->second;
    char why[128];
    std::snprintf(why, sizeof why,
                  connection->has_record() ? "a record not served after %lld ms: it reads no replies"
                                           : "a record still incomplete after %lld ms",
                  static_cast<long long>(limits.record_assembly_ms));
    connection->fail(why);
    close(connection);
  }
  while (!handshaking.empty() && handshaking.begin()->first <= now) {
    Connection* connection = handshaking.begin()->second;
    connection->refuse(PeerRefusal::kHandshakeTimeout,
                       "TLS handshake not finished after " + std::to_string(limits.tls_handshake_ms) + " ms");
    close(connection);
  }
}

}  // namespace kestrune

#endif
