#include "server/metrics_http.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/metrics_registry.h"
#include "transport/rpc_transport.h"

namespace kestrune {
namespace {

MHD_Daemon* g_daemon = nullptr;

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
  if (*state == nullptr) {
    *state = &seen;
    return MHD_YES;
  }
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

// A bound, listening, non-blocking socket on host:port, or -1 with errno
// (EINVAL when the address does not resolve).
int listen_on(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = -1;
  int error = EINVAL;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace

int metrics_split_address(const char* address, std::string* host, std::string* port) {
  if (address == nullptr) return EINVAL;
  const std::string text = address;
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return EINVAL;
    *host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return EINVAL;
    *host = text.substr(0, colon);
    if (host->find(':') != std::string::npos) return EINVAL;  // an IPv6 address needs its brackets
  }
  *port = text.substr(colon + 1);
  if (host->empty() || port->empty() || port->size() > 5 ||
      port->find_first_not_of("0123456789") != std::string::npos) {
    return EINVAL;
  }
  const long number = std::strtol(port->c_str(), nullptr, 10);
  return number >= 1 && number <= 65535 ? 0 : EINVAL;
}

int metrics_http_start(const char* address, RpcTransport& transport, std::string* why) {
  std::string host, port;
  if (metrics_split_address(address, &host, &port) != 0) {
    *why = "not HOST:PORT or [IPV6]:PORT";
    return EINVAL;
  }
  const int fd = listen_on(host, port);
  if (fd < 0) {
    const int error = errno;
    *why = error == EINVAL ? "the host does not resolve to an address" : std::strerror(error);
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
  const MHD_DaemonInfo* info = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_EPOLL_FD);
  status = info == nullptr ? EINVAL : transport.watch_readable(info->epoll_fd, run_daemon, nullptr);
  if (status != 0) {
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
  if (MHD_get_timeout(g_daemon, &wait) != MHD_YES) return -1;
  return static_cast<int64_t>(wait);
}

void metrics_http_run_when_due() {
  if (metrics_http_wait_ms() == 0) (void)MHD_run(g_daemon);
}

}  // namespace kestrune
