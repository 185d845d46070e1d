// kestrune client, lower layer: one connection to a server and one typed
// call per remote procedure, on the records and codecs of rpc_records.x.
//
// Most programs want <kestrune/client.h> instead, which hides all of this
// behind the store's classes. This layer is for tools and tests that speak
// to the server record by record.
//
//   auto conn = kestrune::rpc::Connection::open("localhost", 30000, &rc);
//   kestrune::rpc::Reply<__env_create_reply> reply;
//   __env_create_msg msg{};
//   rc = kestrune::rpc::env_create(*conn, msg, reply);
//   if (rc == 0 && reply->status == 0) ... reply->env_id ...
//
// A call answers 0 when the server's reply arrived and decoded (the
// procedure's own status is then in the reply's status field), or a
// KDB_CLIENT_* code from <kestrune/client.h> when it did not.
#ifndef KESTRUNE_RPC_CALLS_H
#define KESTRUNE_RPC_CALLS_H

#include <rpc/rpc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/client.h"
#include "rpc_records.h"

namespace kestrune::rpc {

// One call of a batch (Connection::call_many): the procedure, its message
// and the record its reply decodes into (zero-filled, holding nothing).
// call_many sets status: 0 when the reply decoded into *reply (release it
// with free_reply), else a KDB_CLIENT_* code or ENOMEM, and *reply then
// holds nothing to free.
struct PendingCall {
  uint32_t proc = 0;
  xdrproc_t msg_codec = nullptr;
  void* msg = nullptr;
  xdrproc_t reply_codec = nullptr;
  void* reply = nullptr;
  int status = 0;
};

// One connection to program 351457 version 1 (or another program of the
// server) at a host or on the server's Unix socket, speaking ONC RPC with
// AUTH_NONE and record marking on a socket of its own. Not
// copyable; single-threaded. Once lost (the peer closed, a send or receive
// failed, a call timed out, or a reply did not decode) it stays lost: every
// later call answers KDB_CLIENT_DISCONNECTED at once. No call raises
// SIGPIPE.
class TlsSession;

class Connection {
 public:
  // Connects through the port mapper of host (null or "": "localhost"),
  // waiting at most timeout_ms (0: KDB_CLIENT_DEFAULT_TIMEOUT_MS) for it;
  // that is also the call timeout. Answers the connection, or null with
  // *status set to KDB_CLIENT_NOSERVER or ENOMEM (status may be null).
  static std::unique_ptr<Connection> open(const char* host, uint32_t timeout_ms, int* status);
  // The same, reaching the server as options say (RemoteOptions in
  // <kestrune/client.h>: host, call timeout, Unix socket, TLS). With a
  // socket_path the port mapper is not asked: the connection is to the
  // socket there (KDB_CLIENT_NOSERVER when nothing listens on it), and host
  // is only reported (the path when host is null). Over TLS (any of
  // tls_ca, tls_certificate, tls_key set) also KDB_CLIENT_NOTLS,
  // KDB_CLIENT_TLS, KDB_CLIENT_TIMEDOUT, KDB_CLIENT_DISCONNECTED or EINVAL
  // as TlsSession::start answers (client/src/tls_session.h).
  static std::unique_ptr<Connection> open(const RemoteOptions& options, int* status);
  // The same for another program of the server (the administration
  // program, say): every call of the connection goes to program/version.
  static std::unique_ptr<Connection> open(const RemoteOptions& options, uint32_t program, uint32_t version,
                                          int* status);
  // Takes over fd, a connected stream socket to a server of the program
  // (closed by the connection, or here when the answer is null with
  // *status ENOMEM). timeout_ms 0 means the default. host is only reported.
  static std::unique_ptr<Connection> adopt(int fd, const char* host, uint32_t timeout_ms, int* status);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one call and decodes its reply into *reply, which must hold no
  // memory of an earlier reply. Answers 0 or a KDB_CLIENT_* code (ENOMEM
  // when the request could not be built: nothing was sent); on a non-zero
  // answer *reply holds nothing to free. On 0 release the reply with
  // free_reply (Reply<T> does so itself).
  int call(uint32_t proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply);
  // Sends the n calls back to back without waiting for each reply, and
  // matches the replies to them in order by their xids: the server serves
  // one connection's calls one after another, in the order sent, so the
  // effect is that of n single calls. Each call gets its own status (see
  // PendingCall). A request that cannot be encoded answers
  // KDB_CLIENT_PROTOCOL (ENOMEM without memory for it) and is not sent; the
  // others go on. The wait is bounded as for one call: when neither a byte
  // can be sent nor one arrives within the call timeout, every call still
  // unanswered answers KDB_CLIENT_TIMEDOUT and the connection closes; when
  // the connection is lost, every call still unanswered answers
  // KDB_CLIENT_DISCONNECTED (replies that arrived before count). A reply
  // that does not decode answers KDB_CLIENT_PROTOCOL for its call, the
  // connection closes and the calls after it answer
  // KDB_CLIENT_DISCONNECTED; so does a reply that comes ahead of its turn.
  // A reply whose xid is of no call in flight is skipped.
  void call_many(PendingCall* calls, size_t n);
  // Releases what a decoded reply holds and zero-fills nothing: the record's
  // pointers are left dangling, so clear or discard it.
  void free_reply(xdrproc_t reply_codec, void* reply);
  // The null procedure: 0 when the server answers.
  int ping();

  bool lost() const { return fd_ < 0; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  // 0 is refused (keeps the old value); answers 0 or EINVAL.
  int set_timeout_ms(uint32_t ms);
  const std::string& host() const { return host_; }
  // The program and version its calls go to.
  uint32_t program() const { return program_; }
  uint32_t version() const { return version_; }

 private:
  Connection(int fd, std::string host, uint32_t timeout_ms, uint32_t program, uint32_t version);
  static std::unique_ptr<Connection> open_tcp(const char* host, uint32_t timeout_ms, uint32_t program,
                                              uint32_t version, int* status);
  static std::unique_ptr<Connection> open_local(const char* path, const char* host, uint32_t timeout_ms,
                                                uint32_t program, uint32_t version, int* status);
  static std::unique_ptr<Connection> take(int fd, const char* host, uint32_t timeout_ms, uint32_t program,
                                          uint32_t version, int* status);
  void drop();
  // True when the next receive_some has bytes without waiting: the TLS
  // session holds some that poll(2) cannot see.
  bool readable_now() const;
  // Appends call's request (record mark, header, arguments) to out_.
  int encode(const PendingCall& call, uint32_t xid);
  // Sends what out_ holds from out_sent_ on, without blocking: 1 when bytes
  // went, 0 when the socket takes none now, -1 when the send failed.
  int send_some();
  // Reads what has arrived, without blocking: 1 when bytes came, 0 when
  // none now, -1 at the end of the stream or on an error.
  int receive_some();
  // Finds a whole record at the front of what arrived: 1 with *record and
  // *len set (valid until the next receive), 0 when it is not all here,
  // -1 when it is longer than any reply may be.
  int next_record(const char** record, size_t* len, size_t* end);
  // Gives back buffers that a large record grew, once nothing is in them.
  void release_large_buffers();

  int fd_;
  std::string host_;
  uint32_t timeout_ms_;
  uint32_t program_;
  uint32_t version_;
  uint32_t next_xid_;
  std::vector<char> out_;
  size_t out_sent_ = 0;
  std::vector<char> in_;
  size_t in_begin_ = 0;  // first byte not yet consumed
  size_t in_end_ = 0;    // one past the last byte received
  std::vector<char> assembled_;  // a record that came in several fragments
  std::unique_ptr<TlsSession> tls_;  // the records go through it once set
};

// What each procedure sends, answers and is numbered.
template <typename Msg>
struct Procedure;

// One specialisation per row of the list of procedures (rpc_records.h
// carries it): Procedure<__db_get_msg>::kNumber is DB_PROC_DB_GET, and so on.
#define KESTRUNE_RPC_TRAITS(number, name, constant, msg, reply)                              \
  template <>                                                                                \
  struct Procedure<msg> {                                                                    \
    using Reply = reply;                                                                     \
    static constexpr uint32_t kNumber = constant;                                            \
    static xdrproc_t msg_codec() { return reinterpret_cast<xdrproc_t>(xdr_##msg); }         \
    static xdrproc_t reply_codec() { return reinterpret_cast<xdrproc_t>(xdr_##reply); }     \
  };
KESTRUNE_PROCEDURES(KESTRUNE_RPC_TRAITS)
#undef KESTRUNE_RPC_TRAITS

template <typename R>
struct ReplyCodec;
#define KESTRUNE_RPC_REPLY_CODEC(number, name, constant, msg, reply)                        \
  template <>                                                                                \
  struct ReplyCodec<reply> {                                                                 \
    static xdrproc_t codec() { return reinterpret_cast<xdrproc_t>(xdr_##reply); }           \
  };
KESTRUNE_PROCEDURES(KESTRUNE_RPC_REPLY_CODEC)
#undef KESTRUNE_RPC_REPLY_CODEC

// A reply record that releases what it holds (through the connection that
// filled it) when it goes or is reused. The connection must outlive it.
template <typename R>
class Reply {
 public:
  Reply() : record_{} {}
  ~Reply() { reset(); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  R* operator->() { return &record_; }
  const R* operator->() const { return &record_; }
  R& operator*() { return record_; }
  // Releases the held reply and zero-fills the record.
  void reset() {
    if (owner_ != nullptr) owner_->free_reply(ReplyCodec<R>::codec(), &record_);
    owner_ = nullptr;
    record_ = R{};
  }
  // For the calls below: a fresh record, to be released through conn.
  R* prepare(Connection* conn) {
    reset();
    owner_ = conn;
    return &record_;
  }
  // For the calls below: the call failed, nothing to release.
  void abandon() {
    owner_ = nullptr;
    record_ = R{};
  }

 private:
  R record_;
  Connection* owner_ = nullptr;
};

// The typed call for a message record: 0 when reply holds the server's
// answer, else a KDB_CLIENT_* code (and reply is empty).
template <typename Msg>
int call(Connection& conn, Msg& msg, Reply<typename Procedure<Msg>::Reply>& reply) {
  using P = Procedure<Msg>;
  auto* record = reply.prepare(&conn);
  int rc = conn.call(P::kNumber, P::msg_codec(), &msg, P::reply_codec(), record);
  if (rc != 0) reply.abandon();
  return rc;
}

// One named call per procedure: env_create(conn, msg, reply) and so on.
// NOLINTBEGIN(bugprone-macro-parentheses): msg and reply are type names
#define KESTRUNE_RPC_NAMED(number, name, constant, msg, reply)                 \
  inline int name(Connection& conn, msg& request, Reply<reply>& answer) {      \
    return call(conn, request, answer);                                         \
  }
// NOLINTEND(bugprone-macro-parentheses)
KESTRUNE_PROCEDURES(KESTRUNE_RPC_NAMED)
#undef KESTRUNE_RPC_NAMED

}  // namespace kestrune::rpc

#endif  // KESTRUNE_RPC_CALLS_H
