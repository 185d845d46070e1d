#include "nodelay_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace kestrune::replication {
namespace {

NodelayTransport* of_outer(struct raft_uv_transport* t) { return static_cast<NodelayTransport*>(t->impl); }
NodelayTransport* of_inner(struct raft_uv_transport* t) { return static_cast<NodelayTransport*>(t->data); }

void copy_error(NodelayTransport* self) {
  std::memcpy(self->outer.errmsg, self->inner.errmsg, sizeof self->outer.errmsg);
}

// The stream is a uv_tcp_t: the inner transport only makes TCP streams. A
// failure to set the option leaves a working, if slower, connection.
void set_nodelay(struct uv_stream_s* stream) {
  uv_tcp_nodelay(reinterpret_cast<uv_tcp_t*>(stream), 1);
}

int init(struct raft_uv_transport* t, raft_id id, const char* address) {
  NodelayTransport* self = of_outer(t);
  const int rc = self->inner.init(&self->inner, id, address);
  if (rc != 0) copy_error(self);
  return rc;
}

// The address a connection comes from, as accept_from lists them; empty
// when it cannot be told.
std::string peer_ip(struct uv_stream_s* stream) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  if (uv_tcp_getpeername(reinterpret_cast<uv_tcp_t*>(stream), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

void free_stream(uv_handle_t* handle) { raft_free(handle); }

void accepted(struct raft_uv_transport* inner, raft_id id, const char* address, struct uv_stream_s* stream) {
  NodelayTransport* self = of_inner(inner);
  if (!self->accept_from.empty()) {
    const std::string ip = peer_ip(stream);
    const bool listed = std::find(self->accept_from.begin(), self->accept_from.end(), ip) != self->accept_from.end();
    if (!listed && (self->is_member_ip == nullptr || !self->is_member_ip(self->member_context, ip))) {
      // The stream is the engine's allocation, handed over with the
      // connection: closed and freed as the engine would.
      if (self->refused++ < 10) {
        std::fprintf(stderr, "replica set: a connection from %s, not a member's address, was closed\n",
                     ip.empty() ? "an unknown address" : ip.c_str());
      }
      uv_close(reinterpret_cast<uv_handle_t*>(stream), free_stream);
      return;
    }
  }
  set_nodelay(stream);
  self->accept_cb(&self->outer, id, address, stream);
}

int listen(struct raft_uv_transport* t, raft_uv_accept_cb cb) {
  NodelayTransport* self = of_outer(t);
  self->accept_cb = cb;
  const int rc = self->inner.listen(&self->inner, accepted);
  if (rc != 0) copy_error(self);
  return rc;
}

// One connection attempt: the engine's request and callback, answered when
// the inner transport answers ours.
struct Connecting {
  struct raft_uv_connect inner_req{};
  struct raft_uv_connect* outer_req;
  raft_uv_connect_cb cb;
};

void connected(struct raft_uv_connect* req, struct uv_stream_s* stream, int status) {
  Connecting* attempt = static_cast<Connecting*>(req->data);
  if (status == 0) set_nodelay(stream);
  struct raft_uv_connect* outer_req = attempt->outer_req;
  const raft_uv_connect_cb cb = attempt->cb;
  delete attempt;
  cb(outer_req, stream, status);
}

int connect(struct raft_uv_transport* t, struct raft_uv_connect* req, raft_id id, const char* address,
            raft_uv_connect_cb cb) {
  NodelayTransport* self = of_outer(t);
  Connecting* attempt = new (std::nothrow) Connecting{{}, req, cb};
  if (attempt == nullptr) return RAFT_NOMEM;
  attempt->inner_req.data = attempt;
  const int rc = self->inner.connect(&self->inner, &attempt->inner_req, id, address, connected);
  if (rc != 0) {
    copy_error(self);
    delete attempt;
  }
  return rc;
}

void inner_closed(struct raft_uv_transport* inner) {
  NodelayTransport* self = of_inner(inner);
  if (self->close_cb != nullptr) self->close_cb(&self->outer);
}

void close(struct raft_uv_transport* t, raft_uv_transport_close_cb cb) {
  NodelayTransport* self = of_outer(t);
  self->close_cb = cb;
  self->inner.close(&self->inner, inner_closed);
}

}  // namespace

int nodelay_transport_init(NodelayTransport* t, uv_loop_t* loop) {
  const int rc = raft_uv_tcp_init(&t->inner, loop);
  if (rc != 0) return rc;
  t->inner_ready = true;
  // The inner transport keeps its state in impl and leaves data to its
  // user; the engine's I/O likewise owns outer.data.
  t->inner.data = t;
  t->outer.impl = t;
  t->outer.init = init;
  t->outer.listen = listen;
  t->outer.connect = connect;
  t->outer.close = close;
  return 0;
}

void nodelay_transport_release(NodelayTransport* t) {
  if (!t->inner_ready) return;
  raft_uv_tcp_close(&t->inner);
  t->inner_ready = false;
}

}  // namespace kestrune::replication
