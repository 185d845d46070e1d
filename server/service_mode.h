// Whom the server serves when the operator has configured nothing about it:
// protected mode serves only loopback peers and the Unix socket, so that a
// server started without TLS or an access file is not open to the network
// by accident.
#ifndef KESTRUNE_SERVER_SERVICE_MODE_H
#define KESTRUNE_SERVER_SERVICE_MODE_H

#include <string>

#include "transport/admission.h"

namespace kestrune {

// True when plain TCP calls from hosts that are not loopback are refused:
// neither TLS (tls_certificate) nor access rules (an access file, or
// [[grant]] tables in the configuration file) are configured and
// serve_remote_anonymous is off. Read from the settings and the installed
// rules, so call it once both are final (start-up done).
bool protected_mode();

// The transport's admission rules for the settings.
AdmissionRules service_admission_rules();

// One to three lines (each ending in a newline) for the start-up output: the
// mode in force, and how to change it (with TLS, what it requires).
std::string service_mode_lines();

}  // namespace kestrune

#endif
