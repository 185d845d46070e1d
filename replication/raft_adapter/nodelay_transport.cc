#include "nodelay_transport.h"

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

void accepted(struct raft_uv_transport* inner, raft_id id, const char* address, struct uv_stream_s* stream) {
  NodelayTransport* self = of_inner(inner);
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
