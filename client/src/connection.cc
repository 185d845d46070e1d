// One connection to the server: the port mapper finds it (or it is the
// server's Unix socket, at a path the caller names), and then calls travel
// on the socket as ONC RPC records of our own making, so that many can be
// in flight at once.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "kestrune/client.h"
#include "kestrune/rpc_calls.h"
#include "record_marking.h"
#include "runtime_client.h"
#include "tls_session.h"

namespace kestrune::rpc {
namespace {

// The database program and version as the records define them: what a
// connection calls unless it was opened for another program.
constexpr uint32_t kProgram = DB_SERVERPROG;
constexpr uint32_t kVersion = DB_SERVERVERS;

// The call header: xid, CALL, RPC version 2, program, version, procedure,
// and AUTH_NONE credentials and verifier (flavour, empty body).
constexpr size_t kHeaderWords = 10;
// Requests encoded ahead of the socket: enough to keep the server busy,
// little enough not to hold a large batch in memory twice.
constexpr size_t kSendWindow = 256 * 1024;
// No reply of the server comes near this; a longer record is garbage.
constexpr size_t kMaxRecord = 160u * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Room a connection keeps between calls.
constexpr size_t kKeptBuffer = 1024 * 1024;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t first_xid() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16);
}

// What a decoded reply header says of its call: 0 for results, else the
// client's code. The stream stays in step either way.
int status_of(const rpc_msg& reply) {
  if (reply.rm_reply.rp_stat == MSG_ACCEPTED) {
    switch (reply.acpted_rply.ar_stat) {
      case SUCCESS:
        return 0;
      case PROG_UNAVAIL:
      case PROG_MISMATCH:
      case PROC_UNAVAIL:
        return KDB_CLIENT_UNSUPPORTED;
      default:  // GARBAGE_ARGS, SYSTEM_ERR
        return KDB_CLIENT_PROTOCOL;
    }
  }
  // AUTH_ERROR: the server will not serve this client as it came (from a
  // host it serves only over TLS, say).
  if (reply.rjcted_rply.rj_stat == AUTH_ERROR) return KDB_CLIENT_REFUSED;
  return reply.rjcted_rply.rj_stat == RPC_MISMATCH ? KDB_CLIENT_UNSUPPORTED : KDB_CLIENT_PROTOCOL;
}

// A connected stream socket to the Unix socket at path, made within
// timeout_ms; -1 with errno set when none could be.
int connect_local_socket(const char* path, uint32_t timeout_ms) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path, length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Non-blocking, so that a server whose backlog is full makes the caller
  // wait no longer than its timeout.
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int64_t deadline = now_ms() + timeout_ms;
  while (rc != 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)) {
    pollfd p{fd, POLLOUT, 0};
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      break;
    }
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      int error = 0;
      socklen_t error_length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) break;
      errno = error;
      rc = error == 0 ? 0 : -1;
    }
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const char* host, uint32_t timeout_ms, int* status) {
  return open_tcp(host, timeout_ms, kProgram, kVersion, status);
}

std::unique_ptr<Connection> Connection::open_tcp(const char* host, uint32_t timeout_ms, uint32_t program,
                                                 uint32_t version, int* status) {
  int ignored;
  if (status == nullptr) status = &ignored;
  if (host == nullptr || *host == '\0') host = "localhost";
  if (timeout_ms == 0) timeout_ms = KDB_CLIENT_DEFAULT_TIMEOUT_MS;
  timeval tv = timeval_of_ms(timeout_ms);
  CLIENT* client;
  {
    // A port mapper may go away while the runtime asks it. (Calls send
    // with MSG_NOSIGNAL and need no hold.)
    SigpipeHold hold;
    client = create_runtime_client(host, program, version, tv);
  }
  if (client == nullptr) {
    *status = KDB_CLIENT_NOSERVER;
    return nullptr;
  }
  // The lookup found the server and connected (runtime_client.h); the socket is ours now.
  int fd = -1;
  bool got = clnt_control(client, CLGET_FD, reinterpret_cast<char*>(&fd)) && fd >= 0;
  if (got) clnt_control(client, CLSET_FD_NCLOSE, nullptr);
  clnt_destroy(client);
  if (!got) {
    note_noserver(NoServerReason::kOther);
    *status = KDB_CLIENT_NOSERVER;
    return nullptr;
  }
  return take(fd, host, timeout_ms, program, version, status);
}

std::unique_ptr<Connection> Connection::open_local(const char* path, const char* host, uint32_t timeout_ms,
                                                   uint32_t program, uint32_t version, int* status) {
  if (timeout_ms == 0) timeout_ms = KDB_CLIENT_DEFAULT_TIMEOUT_MS;
  const int fd = connect_local_socket(path, timeout_ms);
  if (fd < 0) {
    note_noserver(errno == ENOENT || errno == ECONNREFUSED ? NoServerReason::kNoSocket : NoServerReason::kOther);
    *status = KDB_CLIENT_NOSERVER;
    return nullptr;
  }
  return take(fd, host != nullptr && *host != '\0' ? host : path, timeout_ms, program, version, status);
}

std::unique_ptr<Connection> Connection::open(const RemoteOptions& options, int* status) {
  return open(options, kProgram, kVersion, status);
}

std::unique_ptr<Connection> Connection::open(const RemoteOptions& options, uint32_t program, uint32_t version,
                                             int* status) {
  int ignored;
  if (status == nullptr) status = &ignored;
  const bool tls = options.tls_ca != nullptr || options.tls_certificate != nullptr || options.tls_key != nullptr;
  const bool local = options.socket_path != nullptr && *options.socket_path != '\0';
  // The socket needs no TLS: the kernel names its peers.
  if (tls && (local || (options.tls_certificate == nullptr) != (options.tls_key == nullptr))) {
    *status = EINVAL;
    return nullptr;
  }
  if (local) return open_local(options.socket_path, options.host, options.call_timeout_ms, program, version, status);
  std::unique_ptr<Connection> conn = open_tcp(options.host, options.call_timeout_ms, program, version, status);
  if (conn == nullptr || !tls) return conn;
  // The host the user named, which the server's certificate must carry.
  const std::string host = options.host == nullptr || *options.host == '\0' ? "localhost" : options.host;
  *status = TlsSession::start(conn->fd_, host, options, conn->timeout_ms_, &conn->tls_);
  if (*status != 0) return nullptr;
  return conn;
}

std::unique_ptr<Connection> Connection::adopt(int fd, const char* host, uint32_t timeout_ms, int* status) {
  return take(fd, host, timeout_ms, kProgram, kVersion, status);
}

std::unique_ptr<Connection> Connection::take(int fd, const char* host, uint32_t timeout_ms, uint32_t program,
                                             uint32_t version, int* status) {
  int ignored;
  if (status == nullptr) status = &ignored;
  if (timeout_ms == 0) timeout_ms = KDB_CLIENT_DEFAULT_TIMEOUT_MS;
  Connection* conn = nullptr;
  try {
    conn = new Connection(fd, host == nullptr ? "" : host, timeout_ms, program, version);
  } catch (const std::bad_alloc&) {
  }
  if (conn == nullptr) {
    ::close(fd);
    *status = ENOMEM;
    return nullptr;
  }
  *status = 0;
  return std::unique_ptr<Connection>(conn);
}

Connection::Connection(int fd, std::string host, uint32_t timeout_ms, uint32_t program, uint32_t version)
    : fd_(fd),
      host_(std::move(host)),
      timeout_ms_(timeout_ms),
      program_(program),
      version_(version),
      next_xid_(first_xid()) {}

Connection::~Connection() { drop(); }

void Connection::drop() {
  tls_.reset();  // its goodbye goes out on the socket, so before it closes
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Nothing of a lost stream is worth keeping.
  std::vector<char>().swap(out_);
  std::vector<char>().swap(in_);
  std::vector<char>().swap(assembled_);
  out_sent_ = in_begin_ = in_end_ = 0;
}

int Connection::set_timeout_ms(uint32_t ms) {
  if (ms == 0) return EINVAL;
  timeout_ms_ = ms;
  return 0;
}

int Connection::encode(const PendingCall& call, uint32_t xid) {
  size_t body = xdr_sizeof(call.msg_codec, call.msg);
  size_t start = out_.size();
  size_t room = kHeaderWords * 4 + body;
  if (room > kMaxFragmentLength) return KDB_CLIENT_PROTOCOL;
  try {
    out_.resize(start + kRecordMarkBytes + room);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  XDR x;
  xdrmem_create(&x, out_.data() + start + kRecordMarkBytes, static_cast<u_int>(room), XDR_ENCODE);
  uint32_t header[kHeaderWords] = {xid, CALL, RPC_MSG_VERSION, program_, version_, call.proc, AUTH_NONE, 0,
                                   AUTH_NONE, 0};
  bool ok = true;
  for (uint32_t& word : header) ok = ok && xdr_u_int32_t(&x, &word);
  ok = ok && call.msg_codec(&x, call.msg);
  size_t used = ok ? xdr_getpos(&x) : 0;
  xdr_destroy(&x);
  if (!ok) {
    out_.resize(start);
    return KDB_CLIENT_PROTOCOL;
  }
  encode_record_mark(static_cast<uint32_t>(used), true, out_.data() + start);
  out_.resize(start + kRecordMarkBytes + used);
  return 0;
}

bool Connection::readable_now() const { return tls_ != nullptr && tls_->pending(); }

int Connection::send_some() {
  if (tls_ != nullptr) {
    const ssize_t n = tls_->write(out_.data() + out_sent_, out_.size() - out_sent_);
    if (n <= 0) return static_cast<int>(n);
    out_sent_ += static_cast<size_t>(n);
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
    }
    return 1;
  }
  ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  out_sent_ += static_cast<size_t>(n);
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  return 1;
}

int Connection::receive_some() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0 && in_.size() - in_end_ < kReadChunk) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_.size() - in_end_ < kReadChunk) {
    try {
      in_.resize(in_end_ + 2 * kReadChunk);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  if (tls_ != nullptr) {
    const ssize_t n = tls_->read(in_.data() + in_end_, in_.size() - in_end_);
    if (n <= 0) return static_cast<int>(n);
    in_end_ += static_cast<size_t>(n);
    return 1;
  }
  ssize_t n = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, MSG_DONTWAIT);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  in_end_ += static_cast<size_t>(n);
  return 1;
}

int Connection::next_record(const char** record, size_t* len, size_t* end) {
  RecordExtent extent;
  switch (scan_record(in_.data() + in_begin_, in_end_ - in_begin_, kMaxRecord, &extent)) {
    case RecordScan::kIncomplete: return 0;
    case RecordScan::kTooLong: return -1;
    case RecordScan::kComplete: break;
  }
  *end = in_begin_ + extent.end;
  *len = extent.length;
  if (extent.fragments == 1) {
    *record = in_.data() + in_begin_ + kRecordMarkBytes;
    return 1;
  }
  try {
    assembled_.resize(extent.length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  gather_record(in_.data() + in_begin_, extent, assembled_.data());
  *record = assembled_.data();
  return 1;
}

void Connection::call_many(PendingCall* calls, size_t n) {
  for (size_t i = 0; i < n; ++i) calls[i].status = KDB_CLIENT_DISCONNECTED;
  if (fd_ < 0 || n == 0) return;
  // The calls sent and not yet answered, oldest first, with their xids.
  std::vector<size_t> waiting;
  std::vector<uint32_t> xids;
  try {
    waiting.reserve(n);
    xids.resize(n);
  } catch (const std::bad_alloc&) {
    for (size_t i = 0; i < n; ++i) calls[i].status = ENOMEM;
    return;
  }
  size_t head = 0;        // first entry of waiting still unanswered
  size_t encoded = 0;     // calls taken into out_ (or refused) so far
  bool sending = true;    // false once a send failed: only replies matter now
  int64_t deadline = now_ms() + timeout_ms_;
  auto fail_unanswered = [&](int code) {
    for (size_t i = head; i < waiting.size(); ++i) calls[waiting[i]].status = code;
    for (size_t i = encoded; i < n; ++i) calls[i].status = code;
    head = waiting.size();
    encoded = n;
    drop();
  };
  while (head < waiting.size() || encoded < n) {
    while (sending && encoded < n && out_.size() - out_sent_ < kSendWindow) {
      uint32_t xid = next_xid_++;
      int rc = encode(calls[encoded], xid);
      if (rc == 0) {
        xids[encoded] = xid;
        waiting.push_back(encoded);
      } else {
        calls[encoded].status = rc;
      }
      ++encoded;
    }
    if (!sending && head == waiting.size()) {
      fail_unanswered(KDB_CLIENT_DISCONNECTED);
      break;
    }
    if (head == waiting.size() && encoded == n) break;
    bool progress = false;
    if (sending && out_.size() > out_sent_) {
      int sent = send_some();
      if (sent < 0) {
        // The peer is gone or refuses more; replies to what it took may
        // still be on their way.
        sending = false;
        for (size_t i = encoded; i < n; ++i) calls[i].status = KDB_CLIENT_DISCONNECTED;
        encoded = n;
      }
      progress = sent > 0;
      // While more can go out at once, send it: the replies wait in the
      // socket, and a server that stops reading makes the send stop too.
      if (progress && (out_.size() > out_sent_ || encoded < n)) {
        deadline = now_ms() + timeout_ms_;
        continue;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (sending && out_.size() > out_sent_) p.events |= POLLOUT;
    int64_t left = progress ? timeout_ms_ : deadline - now_ms();
    if (progress) deadline = now_ms() + timeout_ms_;
    if (left < 0) left = 0;
    // Bytes the TLS session holds already are read without asking poll.
    int ready = readable_now() ? 1 : ::poll(&p, 1, static_cast<int>(left));
    if (readable_now()) p.revents = POLLIN;
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_unanswered(KDB_CLIENT_DISCONNECTED);
      break;
    }
    if (ready == 0) {
      // Whether the unanswered calls took effect is unknown.
      fail_unanswered(KDB_CLIENT_TIMEDOUT);
      break;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;  // room to send: the loop sends
    int got = receive_some();
    if (got > 0) deadline = now_ms() + timeout_ms_;
    // Match every whole reply that arrived, even when the stream then ended.
    for (;;) {
      const char* record = nullptr;
      size_t len = 0, end = 0;
      int found = next_record(&record, &len, &end);
      if (found < 0) {
        if (head < waiting.size()) calls[waiting[head++]].status = KDB_CLIENT_PROTOCOL;
        fail_unanswered(KDB_CLIENT_DISCONNECTED);
        break;
      }
      if (found == 0) break;
      uint32_t xid = 0;
      if (len >= 4) {
        std::memcpy(&xid, record, sizeof xid);
        xid = ntohl(xid);
      }
      if (head == waiting.size() || xid != xids[waiting[head]]) {
        bool later = false;
        for (size_t i = head; i < waiting.size() && !later; ++i) later = xids[waiting[i]] == xid;
        if (later) {
          // A reply ahead of its turn: the stream is not what it seems.
          calls[waiting[head++]].status = KDB_CLIENT_PROTOCOL;
          fail_unanswered(KDB_CLIENT_DISCONNECTED);
          break;
        }
        in_begin_ = end;  // a stray reply, of no call in flight
        continue;
      }
      PendingCall& call = calls[waiting[head++]];
      char verifier[MAX_AUTH_BYTES];
      rpc_msg reply{};
      reply.acpted_rply.ar_verf.oa_base = verifier;
      reply.acpted_rply.ar_results.where = static_cast<caddr_t>(call.reply);
      reply.acpted_rply.ar_results.proc = call.reply_codec;
      XDR x;
      xdrmem_create(&x, const_cast<char*>(record), static_cast<u_int>(len), XDR_DECODE);
      bool decoded = xdr_replymsg(&x, &reply);
      xdr_destroy(&x);
      in_begin_ = end;
      if (!decoded || reply.rm_direction != REPLY) {
        if (call.reply != nullptr) xdr_free(call.reply_codec, static_cast<char*>(call.reply));
        call.status = KDB_CLIENT_PROTOCOL;
        fail_unanswered(KDB_CLIENT_DISCONNECTED);
        break;
      }
      call.status = status_of(reply);
    }
    if (fd_ < 0) break;
    if (got < 0) {
      fail_unanswered(tls_ != nullptr && tls_->refused() ? KDB_CLIENT_TLS : KDB_CLIENT_DISCONNECTED);
      break;
    }
  }
  release_large_buffers();
}

void Connection::release_large_buffers() {
  // A large record once is no reason to hold its room for the life of the
  // connection; what is still unread stays.
  if (out_.empty() && out_.capacity() > kKeptBuffer) std::vector<char>().swap(out_);
  if (in_begin_ == in_end_ && in_.capacity() > kKeptBuffer) {
    std::vector<char>().swap(in_);
    in_begin_ = in_end_ = 0;
  }
  if (assembled_.capacity() > kKeptBuffer) std::vector<char>().swap(assembled_);
}

int Connection::call(uint32_t proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply) {
  PendingCall one;
  one.proc = proc;
  one.msg_codec = msg_codec;
  one.msg = msg;
  one.reply_codec = reply_codec;
  one.reply = reply;
  call_many(&one, 1);
  return one.status;
}

void Connection::free_reply(xdrproc_t reply_codec, void* reply) { xdr_free(reply_codec, static_cast<char*>(reply)); }

int Connection::ping() {
  // xdr_void takes no arguments; going through a plain function pointer
  // type keeps the cast honest about it.
  auto codec = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  return call(0, codec, nullptr, codec, nullptr);
}

}  // namespace kestrune::rpc
