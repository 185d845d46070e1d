// The metrics endpoint: GET /metrics on an HTTP address the operator names
// answers the figures of server/metrics_registry.h in Prometheus's text
// format; every other path answers 404, every other method 405. The HTTP
// server (libmicrohttpd) runs without threads of its own, inside the
// server's loop: its descriptor is polled with the clients', and every
// socket of it is non-blocking, so a scraper that stalls or trickles
// delays nobody. A connection idle for kMetricsConnectionTimeoutS closes;
// at most kMetricsConnections are open at once.
#ifndef KESTRUNE_SERVER_METRICS_HTTP_H
#define KESTRUNE_SERVER_METRICS_HTTP_H

#include <cstdint>
#include <string>

namespace kestrune {

class RpcTransport;

constexpr unsigned kMetricsConnectionTimeoutS = 10;
constexpr unsigned kMetricsConnections = 32;

// Binds address (ADDRESS:PORT with a numeric IPv4 address or a bracketed
// IPv6 one, as parse_endpoint reads it), starts the endpoint and lets
// `transport` poll it. 0, or the errno value of the step that failed
// (EINVAL for an address that cannot be parsed), with *why saying which. Call once, before the transport serves.
int metrics_http_start(const char* address, RpcTransport& transport, std::string* why);

// The transport's wake_in_ms share: milliseconds until the endpoint must
// run for a timeout of its own, -1 when it has none (or is not started).
int64_t metrics_http_wait_ms();
// Runs the endpoint when its timeout is due. Called at the end of every
// turn; one check while nothing is due.
void metrics_http_run_when_due();

}  // namespace kestrune

#endif
