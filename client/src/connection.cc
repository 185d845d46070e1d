// One connection to the server, and the mapping of the RPC runtime's call
// results onto the client's status codes.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>

#include <new>

#include "kestrune/client.h"
#include "kestrune/rpc_calls.h"
#include "runtime_leaks.h"

namespace kestrune::rpc {
namespace {

constexpr u_long kProgram = 351457;
constexpr u_long kVersion = 1;

timeval to_timeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// Holds SIGPIPE off while a call writes to a socket whose peer may be gone,
// so that a dead server shows as a failed send instead of killing the
// process. A SIGPIPE raised meanwhile is consumed; one that was already
// pending before the call is left for the program.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec now{};
        sigtimedwait(&pipe_, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::unique_ptr<Connection> Connection::open(const char* host, uint32_t timeout_ms, int* status) {
  int ignored;
  if (status == nullptr) status = &ignored;
  if (host == nullptr || *host == '\0') host = "localhost";
  if (timeout_ms == 0) timeout_ms = KDB_CLIENT_DEFAULT_TIMEOUT_MS;
  timeval tv = to_timeval(timeout_ms);
  CLIENT* client;
  {
    SigpipeHold hold;
    // The runtime keeps a few blocks of its own from client creation.
    RuntimeLeaksIgnored runtime_leaks;
    client = clnt_create_timed(host, kProgram, kVersion, "tcp", &tv);
  }
  if (client == nullptr) {
    *status = KDB_CLIENT_NOSERVER;
    return nullptr;
  }
  Connection* conn = nullptr;
  try {
    conn = new Connection(client, host, timeout_ms);
  } catch (const std::bad_alloc&) {
  }
  if (conn == nullptr) {
    clnt_destroy(client);
    *status = ENOMEM;
    return nullptr;
  }
  *status = 0;
  return std::unique_ptr<Connection>(conn);
}

Connection::Connection(CLIENT* client, std::string host, uint32_t timeout_ms)
    : client_(client), host_(std::move(host)), timeout_ms_(timeout_ms) {
  apply_send_timeout();
}

void Connection::apply_send_timeout() {
  // The runtime bounds its wait for a reply but writes a request with plain
  // blocking writes: a server that stops reading would hold a large request
  // forever. A send timeout on the socket makes such a write give up.
  int fd = -1;
  if (client_ == nullptr || !clnt_control(client_, CLGET_FD, reinterpret_cast<char*>(&fd)) || fd < 0) return;
  timeval tv = to_timeval(timeout_ms_);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Connection::~Connection() { drop(); }

void Connection::drop() {
  if (client_ != nullptr) clnt_destroy(client_);
  client_ = nullptr;
}

int Connection::set_timeout_ms(uint32_t ms) {
  if (ms == 0) return EINVAL;
  timeout_ms_ = ms;
  apply_send_timeout();
  return 0;
}

int Connection::call(uint32_t proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply) {
  if (client_ == nullptr) return KDB_CLIENT_DISCONNECTED;
  clnt_stat stat;
  {
    SigpipeHold hold;
    stat = clnt_call(client_, proc, msg_codec, static_cast<caddr_t>(msg), reply_codec, static_cast<caddr_t>(reply),
                     to_timeval(timeout_ms_));
  }
  switch (stat) {
    case RPC_SUCCESS:
      return 0;
    case RPC_PROCUNAVAIL:
    case RPC_PROGUNAVAIL:
    case RPC_PROGVERSMISMATCH:
    case RPC_VERSMISMATCH:
      return KDB_CLIENT_UNSUPPORTED;
    case RPC_CANTDECODEARGS:
    case RPC_CANTENCODEARGS:
    case RPC_AUTHERROR:
    case RPC_SYSTEMERROR:
      // The server answered and the stream is still in step.
      return KDB_CLIENT_PROTOCOL;
    case RPC_CANTDECODERES:
      // Part of a reply may still sit in the stream: nothing after it can
      // be trusted to line up.
      xdr_free(reply_codec, static_cast<char*>(reply));
      drop();
      return KDB_CLIENT_PROTOCOL;
    case RPC_TIMEDOUT:
      drop();
      return KDB_CLIENT_TIMEDOUT;
    case RPC_CANTSEND: {
      // A send that the socket's timeout cut short: the server is there
      // but stopped reading. Part of the request went out, so the stream
      // is unusable either way.
      rpc_err err{};
      clnt_geterr(client_, &err);
      drop();
      return err.re_errno == EAGAIN || err.re_errno == EWOULDBLOCK ? KDB_CLIENT_TIMEDOUT : KDB_CLIENT_DISCONNECTED;
    }
    default:
      drop();
      return KDB_CLIENT_DISCONNECTED;
  }
}

void Connection::free_reply(xdrproc_t reply_codec, void* reply) {
  if (client_ != nullptr) {
    clnt_freeres(client_, reply_codec, static_cast<caddr_t>(reply));
  } else {
    // The runtime's handle is gone; its free is xdr_free all the same.
    xdr_free(reply_codec, static_cast<char*>(reply));
  }
}

int Connection::ping() {
  // xdr_void takes no arguments; going through a plain function pointer
  // type keeps the cast honest about it.
  auto codec = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  return call(0, codec, nullptr, codec, nullptr);
}

}  // namespace kestrune::rpc
