/*
 * Chooses the Unix socket's path from the settings, has the transport listen there, and answers
 * the path in use or an empty string when there is none. A failure on a path the user named ends
 * the process, while one on the default path usually only costs the socket.
 */
#include "server/local_socket.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings.h"

namespace kestrune {
namespace {

// Makes the default socket's directory when missing; 0 or the errno value.
int make_socket_directory(const std::string& path) {
  const std::string directory = path.substr(0, path.rfind('/'));
  if (::mkdir(directory.c_str(), 0755) == 0) {
    // Whatever the umask took away: every user must reach the socket.
    return ::chmod(directory.c_str(), 0755) == 0 ? 0 : errno;
  }
  // A directory already there is kept with the mode it has. mkdir makes one level only, so a
  // missing parent is an error.
  return errno == EEXIST ? 0 : errno;
}

}  // namespace

std::string open_local_socket(RpcTransport& transport) {
  if (local_socket_path == "none") return "";
  const bool named = !local_socket_path.empty();
  std::string path = named ? local_socket_path : kDefaultLocalSocket;
  int status = named ? 0 : make_socket_directory(path);
  if (status == 0) status = transport.listen_local(path);
  if (status == 0) return path;
  // Fatal for the default path too, unlike the other failures, since another server is answering
  // there.
  if (status == EADDRINUSE) {
    std::fprintf(stderr, "%s: another server answers on the Unix socket %s; stop it, or give this one --socket\n",
                 prog_name, path.c_str());
    std::exit(1);
  }
  const char* reason = status == ENOTSOCK ? "something other than a socket is there" : std::strerror(status);
  if (named) {
    std::fprintf(stderr, "%s: cannot listen on the Unix socket %s: %s\n", prog_name, path.c_str(), reason);
    std::exit(1);
  }
  std::fprintf(stderr, "%s: serving without a Unix socket: cannot listen on %s: %s (--socket PATH names another)\n",
               prog_name, path.c_str(), reason);
  return "";
}

}  // namespace kestrune
