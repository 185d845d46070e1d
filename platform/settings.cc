/*
 * Defines the process-wide settings with the values they hold until start-up changes them; other
 * code reads these globals directly, with no accessor between.
 */
#include "platform/settings.h"

extern "C" {
__attribute__((visibility("default"))) int __dbsrv_verbose = 0;
}

namespace kestrune {

int32_t def_timeout = 300;
int32_t maxtimeout = 1200;
int32_t idletimeout = 86400;
const char* logfile = nullptr;
const char* prog_name = "kestrune_db_svc";
// env_open_body falls back to this only when the home's own ceiling is 0; with both 0 it skips
// set_map_ceiling.
uint64_t map_ceiling = 0;
const char* metrics_address = nullptr;
uint16_t service_port = 0;
std::vector<std::string> listen_addresses;

std::string tls_certificate;
std::string tls_key;
std::string tls_client_ca;
bool tls_required = false;
std::string local_socket_path;
bool serve_remote_anonymous = false;
std::string access_file;
int32_t io_threads = -1;

}  // namespace kestrune
