/*
 * Carries one client's calls from socket bytes to replies. Received bytes go into the record
 * reader, and when a record is complete reading stops until serve_record has decoded its header,
 * checked its credentials and dispatched it. The reply comes back through the operations vector
 * into out_, which is sent at once as far as the socket takes it. Bytes of later calls wait in
 * ahead_ and feed the reader after the current record. The decoding stream and xid_ belong to the
 * record being served, so a reply must be made during its dispatch.
 */
#include "server/connection.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/codec.h"
#include "platform/settings.h"
#include "server/transport_auth.h"

namespace kestrune {
namespace {

// Reads of one connection per turn of the loop stop after this much, so a
// client that sends fast gets no larger share than the others.
constexpr size_t kReadBudget = size_t{1} << 20;
// Long fragment bodies are read straight into the record, this much at a time.
constexpr size_t kDirectReadAtLeast = size_t{16} << 10;

char kNetid[] = "tcp";

// Reads a big-endian word. The unsigned view keeps bytes from 0x80 up from turning negative where
// char is signed.
uint32_t word_at(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

// Filled by position, so the order must be that of the runtime's struct.
const struct SVCXPRT::xp_ops Connection::kOps = {op_recv, op_stat, op_getargs, op_reply, op_freeargs, op_destroy};
const struct SVCXPRT::xp_ops2 Connection::kOps2 = {op_control};

Connection::Connection(int fd, const sockaddr_storage& peer, socklen_t peer_length, const TransportLimits& limits,
                       const ServiceProgram& program, RecordBudget* budget)
    : fd_(fd),
      peer_(peer),
      peer_length_(peer_length),
      limits_(limits),
      program_(program),
      reader_(limits.max_record_bytes, budget) {
  xprt_.xp_fd = fd;
  xprt_.xp_ops = &kOps;
  xprt_.xp_ops2 = &kOps2;
  xprt_.xp_netid = kNetid;
  xprt_.xp_addrlen = static_cast<int>(peer_length);
  // The copy is bounded because xp_raddr is smaller than peer_. xp_rtaddr and xp_p1 point into
  // this object, so it must stay at its address.
  std::memcpy(&xprt_.xp_raddr, &peer_, std::min<size_t>(peer_length, sizeof xprt_.xp_raddr));
  xprt_.xp_rtaddr.buf = &peer_;
  xprt_.xp_rtaddr.len = peer_length;
  xprt_.xp_rtaddr.maxlen = sizeof peer_;
  xprt_.xp_verf = _null_auth;
  xprt_.xp_p1 = this;
}

Connection::~Connection() { ::close(fd_); }

// Marks the connection for closing; the descriptor stays open until the destructor. The first
// reason wins, and a null one closes without a message. Numeric names spare the loop a wait for a
// DNS lookup.
void Connection::fail(const char* why) {
  if (closing_) return;
  closing_ = true;
  if (why == nullptr) return;
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  (void)getnameinfo(reinterpret_cast<const sockaddr*>(&peer_), peer_length_, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
  std::fprintf(stderr, "%s: closing the connection from %s port %s: %s\n", prog_name ? prog_name : "kestrune_db_svc",
               host, port, why);
}

void Connection::check(RecordReader::Status status) {
  char why[128];
  switch (status) {
    case RecordReader::Status::kTooLong:
      std::snprintf(why, sizeof why, "a record longer than %zu bytes", limits_.max_record_bytes);
      fail(why);
      break;
    case RecordReader::Status::kNoMemory:
      fail("out of memory for its record");
      break;
    case RecordReader::Status::kOverBudget:
      std::snprintf(why, sizeof why, "its record would take the records of all connections past %zu bytes",
                    limits_.record_budget_bytes);
      fail(why);
      break;
    case RecordReader::Status::kNeedMore:
    case RecordReader::Status::kComplete:
      break;
  }
}

void Connection::take(const char* bytes, size_t n) {
  size_t taken = 0;
  check(reader_.feed(bytes, n, &taken));
  if (closing_ || taken == n) return;
  // The rest belongs to the calls after this record: pipelined calls are
  // answered in order, one per turn.
  if (!ahead_.append(bytes + taken, n - taken)) fail("out of memory for its calls");
}

void Connection::on_readable(char* scratch, size_t scratch_length) {
  size_t budget = kReadBudget;
  while (!closing_ && !eof_ && !reader_.complete() && budget > 0) {
    size_t room = 0;
    char* direct = nullptr;
    // With 16 KiB or more of the body outstanding, bytes land in the record itself, saving the
    // copy through scratch. Such a read stays within the body, so nothing is left over for ahead_.
    if (reader_.body_remaining() >= kDirectReadAtLeast) {
      direct = reader_.body_space(budget, &room);
      if (direct == nullptr) {
        check(reader_.over_budget() ? RecordReader::Status::kOverBudget : RecordReader::Status::kNoMemory);
        return;
      }
    }
    char* target = direct != nullptr ? direct : scratch;
    const size_t capacity = direct != nullptr ? room : std::min(scratch_length, budget);
    const ssize_t got = ::recv(fd_, target, capacity, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail(nullptr);
      return;
    }
    if (got == 0) {
      // End of input is not closing_: a client that has shut down just its sending side still gets
      // the replies waiting in out_.
      eof_ = true;
      return;
    }
    const auto n = static_cast<size_t>(got);
    budget -= std::min(budget, n);
    if (direct != nullptr) {
      check(reader_.commit_body(n));
    } else {
      take(scratch, n);
    }
    if (n < capacity) return;  // the socket is drained for now
  }
}

void Connection::read_ahead() {
  if (ahead_.empty()) {
    ahead_.clear(limits_.keep_buffer_bytes);
    return;
  }
  size_t taken = 0;
  // This may complete the next record without any socket event, so the loop must look for a
  // complete record and not rely on epoll alone.
  check(reader_.feed(ahead_.begin(), ahead_.length(), &taken));
  ahead_.consume(taken);
  if (ahead_.empty()) ahead_.clear(limits_.keep_buffer_bytes);
}

// Reading pauses while a complete record waits or too many reply bytes are unsent, which leaves
// further calls in the kernel's socket buffer and slows the client down.
uint32_t Connection::wanted_events() const {
  uint32_t events = 0;
  if (!closing_ && !eof_ && !reader_.complete() && out_.length() <= limits_.pause_reading_bytes) events |= EPOLLIN;
  if (!closing_ && !out_.empty()) events |= EPOLLOUT;
  return events;
}

void Connection::serve_record() {
  CallCredentials credentials;
  char credential_body[MAX_AUTH_BYTES];
  char verifier_body[MAX_AUTH_BYTES];
  rpc_msg call{};
  // With buffers supplied, the decoder allocates nothing for the credential and verifier; it
  // refuses either if longer than MAX_AUTH_BYTES.
  call.rm_call.cb_cred.oa_base = credential_body;
  call.rm_call.cb_verf.oa_base = verifier_body;

  // The stream stays open after the header, positioned at the arguments, where op_getargs goes on
  // reading during dispatch.
  xdrmem_create(&call_xdr_, const_cast<char*>(reader_.record()), static_cast<u_int>(reader_.record_length()),
                XDR_DECODE);
  if (!xdr_callmsg(&call_xdr_, &call)) {
    answer_undecodable_header();
  } else {
    xid_ = call.rm_xid;
    xprt_.xp_verf = _null_auth;
    svc_req request{};
    request.rq_prog = call.rm_call.cb_prog;
    request.rq_vers = call.rm_call.cb_vers;
    request.rq_proc = call.rm_call.cb_proc;
    request.rq_cred = call.rm_call.cb_cred;
    request.rq_xprt = &xprt_;
    const enum auth_stat auth = check_credentials(call.rm_call.cb_cred, &credentials);
    // Points at a local, so it is valid only until the dispatch returns.
    if (call.rm_call.cb_cred.oa_flavor == AUTH_SYS) request.rq_clntcred = &credentials.unix_parms;
    // The order of the runtime's own service loop: credentials first, then
    // the program, then its version.
    if (auth != AUTH_OK) {
      svcerr_auth(&xprt_, auth);
    } else if (request.rq_prog != program_.program) {
      svcerr_noprog(&xprt_);
    } else if (request.rq_vers != program_.version) {
      svcerr_progvers(&xprt_, program_.version, program_.version);
    } else {
      program_.dispatch(&request, &xprt_);
    }
  }
  xdr_destroy(&call_xdr_);
  // The finished record must be dropped before read_ahead feeds the reader the next one.
  reader_.next(limits_.keep_buffer_bytes);
  if (!closing_) read_ahead();
}

void Connection::answer_undecodable_header() {
  const char* record = reader_.record();
  const size_t length = reader_.record_length();
  // Twelve bytes hold the xid, the direction and the RPC version, enough to tell a caller of
  // another RPC version which one is served.
  if (length >= 12 && word_at(record + 4) == CALL && word_at(record + 8) != RPC_MSG_VERSION) {
    xid_ = word_at(record);
    rpc_msg reply{};
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    (void)queue_reply(&reply);
    return;
  }
  // Not a call this protocol can parse (a reply, a credential over the
  // protocol's bound, a record cut inside its header): the runtime drops
  // such a connection, and so do we.
  fail(nullptr);
}

bool Connection::queue_reply(rpc_msg* reply) {
  if (closing_) return false;
  reply->rm_xid = xid_;
  const u_long size = xdr_sizeof(codec_of(xdr_replymsg), reply);
  // The connection stays open, so the dispatcher can still answer with a short error. The last
  // bound keeps the size out of the mark's top bit.
  if (size == 0 || size > limits_.max_reply_bytes || size > 0x7fffffffu) return false;
  if (out_.length() + 4 + size > limits_.max_unsent_bytes) {
    fail("too many replies that it does not read");
    return false;
  }
  char* at = out_.reserve(4 + size);
  if (at == nullptr) return false;
  XDR xdrs;
  xdrmem_create(&xdrs, at + 4, static_cast<u_int>(size), XDR_ENCODE);
  const bool encoded = xdr_replymsg(&xdrs, reply) && xdr_getpos(&xdrs) == size;
  xdr_destroy(&xdrs);
  if (!encoded) return false;
  // The top bit marks the last fragment and the rest is its length: a reply of 24 bytes gets
  // 0x80000018, sent as 80 00 00 18.
  const uint32_t mark = 0x80000000u | static_cast<uint32_t>(size);
  at[0] = static_cast<char>(mark >> 24);
  at[1] = static_cast<char>(mark >> 16);
  at[2] = static_cast<char>(mark >> 8);
  at[3] = static_cast<char>(mark);
  // The bytes join the queue only here, so a failed encoding sends nothing of the reply.
  out_.commit(4 + size);
  // Written at once: the reply leaves before the dispatcher releases the
  // arguments and runs the sweep.
  flush();
  return !closing_;
}

void Connection::flush() {
  while (!closing_ && !out_.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE. What a partial send
    // leaves stays in out_, and wanted_events then asks for EPOLLOUT.
    const ssize_t sent = ::send(fd_, out_.begin(), out_.length(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail(nullptr);
      return;
    }
    out_.consume(static_cast<size_t>(sent));
  }
  if (out_.empty()) out_.clear(limits_.keep_buffer_bytes);
}

// The operations vector. Only getargs, reply and freeargs are used: calls
// are received by the transport's loop, not through the runtime.
bool_t Connection::op_recv(SVCXPRT*, rpc_msg*) { return FALSE; }
enum xprt_stat Connection::op_stat(SVCXPRT*) { return XPRT_IDLE; }
// Destroying the transport through the runtime leaves the connection as it is.
void Connection::op_destroy(SVCXPRT*) {}
bool_t Connection::op_control(SVCXPRT*, const u_int, void*) { return FALSE; }

bool_t Connection::op_getargs(SVCXPRT* xprt, xdrproc_t codec, void* args) {
  auto* self = static_cast<Connection*>(xprt->xp_p1);
  return (*codec)(&self->call_xdr_, args);
}

// Freeing reads no stream, so a blank XDR with the free operation is enough.
bool_t Connection::op_freeargs(SVCXPRT*, xdrproc_t codec, void* args) {
  XDR xdrs{};
  xdrs.x_op = XDR_FREE;
  return (*codec)(&xdrs, args);
}

bool_t Connection::op_reply(SVCXPRT* xprt, rpc_msg* reply) {
  return static_cast<Connection*>(xprt->xp_p1)->queue_reply(reply) ? TRUE : FALSE;
}

}  // namespace kestrune
