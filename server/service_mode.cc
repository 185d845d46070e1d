/*
 * Works out from the settings and the installed access rules whom the server serves. The admission
 * rules and the start-up text both ask protected_mode(), which keeps no result, so they agree only
 * while the settings stay unchanged between the calls.
 */
#include "server/service_mode.h"

#include "handles/caller_rights.h"
#include "platform/settings.h"

namespace kestrune {

namespace {

// An access file, or [[grant]] tables in the configuration file.
bool access_configured() { return !access_file.empty() || access_rules() != nullptr; }

}  // namespace

bool protected_mode() { return tls_certificate.empty() && !access_configured() && !serve_remote_anonymous; }

AdmissionRules service_admission_rules() {
  AdmissionRules rules;
  rules.refuse_plain_remote = protected_mode();
  return rules;
}

std::string service_mode_lines() {
  const std::string name = prog_name != nullptr ? prog_name : "kestrune_db_svc";
  if (protected_mode()) {
    return name + ":  Protected mode: serving loopback and the Unix socket only\n" + name +
           ":  --serve-remote-anonymous (serve_remote_anonymous = true) serves other hosts as well\n";
  }
  // Protected mode is off here, so with neither TLS nor access rules the flag alone opened the
  // server.
  if (serve_remote_anonymous && tls_certificate.empty() && !access_configured()) {
    return name + ":  Serving anonymous clients of every host (--serve-remote-anonymous)\n";
  }
  std::string lines;
  if (!tls_certificate.empty()) {
    lines = name + ":  RPC over TLS offered" + (tls_required ? "; plain TCP calls refused" : "") +
            (tls_client_ca.empty() ? "" : "; client certificates required") + "\n";
  }
  // With access rules but no certificate, `lines` is still empty and this is the whole text.
  return lines + name + ":  Serving the clients that TLS and the access file admit\n";
}

}  // namespace kestrune
