// Which calls the transport lets through to a program, decided from the
// peer's identity alone before any procedure runs, and the bounded lines
// on standard error that say whom it refused.
#ifndef KESTRUNE_TRANSPORT_ADMISSION_H
#define KESTRUNE_TRANSPORT_ADMISSION_H

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "transport/peer_identity.h"

namespace kestrune {

struct AdmissionRules {
  // Protected mode: plain TCP peers whose address is not loopback are
  // refused (the Unix socket and loopback are served).
  bool refuse_plain_remote = false;
};

// Lines about refused peers, server-wide, in each minute at most.
constexpr unsigned kAdmissionReportsPerMinute = 5;

class Admission {
 public:
  explicit Admission(const AdmissionRules& rules = AdmissionRules()) : rules_(rules) {}

  const AdmissionRules& rules() const { return rules_; }
  void set_rules(const AdmissionRules& rules) { rules_ = rules; }

  // AUTH_OK when a call of `procedure` from `peer` may be served under the
  // rules; else the auth_stat to refuse it with (AUTH_TOOWEAK), and *why
  // says which rule refused it. The null procedure is always let through,
  // so that a client can still probe the server (for TLS, say).
  enum auth_stat check(const PeerIdentity& peer, rpcproc_t procedure, PeerRefusal* why) const;

  // Whether the refusal of a peer at `host` (PeerIdentity::host) should be
  // written on standard error now: only the first refusal of each host,
  // and at most kAdmissionReportsPerMinute lines in any minute of
  // `now_ms` (a monotonic clock in milliseconds). A host held back by the
  // minute's bound is told again later. Remembers a bounded number of
  // hosts; past it, it starts afresh.
  bool report_due(const std::string& host, int64_t now_ms);

 private:
  AdmissionRules rules_;
  std::unordered_set<std::string> reported_;
  int64_t minute_ = -1;
  unsigned reports_this_minute_ = 0;
};

}  // namespace kestrune

#endif
