#include "transport/admission.h"

#include <new>

namespace kestrune {
namespace {

// Hosts remembered as already reported; a scan of many addresses must not
// grow the server's memory without bound.
constexpr size_t kReportedHostsMax = 4096;

}  // namespace

enum auth_stat Admission::check(const PeerIdentity& peer, rpcproc_t procedure, PeerRefusal* why) const {
  if (procedure == NULLPROC) return AUTH_OK;
  if (rules_.refuse_plain_remote && peer.channel == PeerChannel::kTcp && !peer.loopback) {
    *why = PeerRefusal::kPlainRemote;
    return AUTH_TOOWEAK;
  }
  return AUTH_OK;
}

bool Admission::report_due(const std::string& host, int64_t now_ms) {
  if (reported_.count(host) != 0) return false;
  const int64_t minute = now_ms < 0 ? 0 : now_ms / 60000;
  if (minute != minute_) {
    minute_ = minute;
    reports_this_minute_ = 0;
  }
  if (reports_this_minute_ >= kAdmissionReportsPerMinute) return false;
  try {
    if (reported_.size() >= kReportedHostsMax) reported_.clear();
    reported_.insert(host);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++reports_this_minute_;
  return true;
}

}  // namespace kestrune
