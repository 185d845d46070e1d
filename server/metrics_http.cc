/*
 * Serves the metrics page over HTTP from inside the server's own loop. Start-up parses the
 * address, binds a socket, makes the registry, starts the daemon on that socket and hands the
 * daemon's epoll descriptor to the transport, in that order. The daemon has no thread, so requests
 * move only when MHD_run is called, either because that descriptor turned readable or because a
 * timeout fell due. MHD_run then calls on_request, which gets the page from metrics_text.
 */
#include "server/metrics_http.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/metrics_registry.h"
#include "server/option_values.h"
#include "transport/rpc_transport.h"

namespace kestrune {
namespace {

// Null until a start succeeds and again after a failed one; the timeout functions take null to
// mean there is nothing to run.
MHD_Daemon* g_daemon = nullptr;

// The body is copied into the response because callers pass strings that die on return. Queuing
// takes a reference of its own, so destroying the response here only drops ours.
MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result on_request(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, size_t* upload_size, void** state) {
  // The first call for a request only announces it; a body, which a GET
  // has none of, would come in further calls.
  static int seen;
  // *state starts null for a request, and the address of `seen` serves purely as a non-null mark;
  // its value is never read.
  if (*state == nullptr) {
    *state = &seen;
    return MHD_YES;
  }
  // Zeroing the size tells the library that the chunk was consumed. The body is dropped, and the
  // answer waits for the call that brings no more data.
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", kPlain);
  }
  if (std::strcmp(url, "/metrics") != 0) return answer(connection, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n", kPlain);
  std::string text;
  const int status = metrics_text(&text);
  if (status != 0) {
    return answer(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(std::strerror(status)) + "\n", kPlain);
  }
  return answer(connection, MHD_HTTP_OK, text, "text/plain; version=0.0.4; charset=utf-8");
}

void run_daemon(void*) { (void)MHD_run(g_daemon); }

// A bound, listening, non-blocking socket on address, or -1 with errno.
int listen_on(const sockaddr_storage& address) {
  // bind is given the size of the family's own structure, not that of the larger sockaddr_storage.
  const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
    // close may change errno, and the caller reads it to say why the bind or listen failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int metrics_http_start(const char* address, RpcTransport& transport, std::string* why) {
  sockaddr_storage endpoint{};
  if (address == nullptr || !parse_endpoint(address, &endpoint, why)) return EINVAL;
  const int fd = listen_on(endpoint);
  if (fd < 0) {
    const int error = errno;
    *why = std::strerror(error);
    return error;
  }
  int status = metrics_registry_start();
  if (status != 0) {
    ::close(fd);
    *why = std::strerror(status);
    return status;
  }
  // The daemon owns fd from here, and closes it when it stops.
  g_daemon = MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, on_request, nullptr,
                              MHD_OPTION_LISTEN_SOCKET, fd,
                              MHD_OPTION_CONNECTION_TIMEOUT, kMetricsConnectionTimeoutS,
                              MHD_OPTION_CONNECTION_LIMIT, kMetricsConnections, MHD_OPTION_END);
  if (g_daemon == nullptr) {
    ::close(fd);
    *why = "the HTTP server could not start";
    return ENOMEM;
  }
  // This one descriptor stands for the listening socket and the connections alike, so the
  // transport has a single thing to watch.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_EPOLL_FD);
  status = info == nullptr ? EINVAL : transport.watch_readable(info->epoll_fd, run_daemon, nullptr);
  if (status != 0) {
    // Stopping the daemon also closes fd, so it must not be closed here again.
    MHD_stop_daemon(g_daemon);
    g_daemon = nullptr;
    *why = std::strerror(status);
    return status;
  }
  return 0;
}

int64_t metrics_http_wait_ms() {
  if (g_daemon == nullptr) return -1;
  MHD_UNSIGNED_LONG_LONG wait = 0;
  // Any answer but MHD_YES means no timeout is pending, which the caller sees as -1, not as 0,
  // which would mean due now.
  if (MHD_get_timeout(g_daemon, &wait) != MHD_YES) return -1;
  return static_cast<int64_t>(wait);
}

void metrics_http_run_when_due() {
  if (metrics_http_wait_ms() == 0) (void)MHD_run(g_daemon);
}

}  // namespace kestrune
