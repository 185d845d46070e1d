#include "transport/connection.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "record_marking.h"
#include "transport/rpc_transport.h"
#include "transport/tls_admission.h"
#include "transport/transport_auth.h"

namespace kestrune {
namespace {

// Reads of one connection per turn of the loop stop after this much, so a
// client that sends fast gets no larger share than the others.
constexpr size_t kReadBudget = size_t{1} << 20;
// Long fragment bodies are read straight into the record, this much at a time.
constexpr size_t kDirectReadAtLeast = size_t{16} << 10;

char kNetid[] = "tcp";
char kLocalNetid[] = "local";

// The verifier of the reply that accepts a client's probe for TLS.
char kStartTls[] = "STARTTLS";
constexpr enum_t kAuthTls = 7;  // the credential flavor of that probe

int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// The runtime's codecs report a failed allocation with warnx on standard
// error, without saying whose call it was. While arguments decode,
// standard error points here instead, so that the transport can say it
// with the peer. Made once, while memory is plentiful; null when that
// failed, and the runtime's messages then go out as they are. Unbuffered,
// so that a message is in runtime_message as soon as it is printed: a
// decode that printed nothing then leaves the stream as it was, and the
// next one need not rewind it.
char runtime_message[512];
FILE* make_runtime_message_sink() {
  FILE* sink = fmemopen(runtime_message, sizeof runtime_message, "w");
  if (sink != nullptr) (void)std::setvbuf(sink, nullptr, _IONBF, 0);
  return sink;
}
FILE* runtime_message_sink() {
  static FILE* sink = make_runtime_message_sink();
  return sink;
}

// Held while standard error points at the sink, and while a line about a
// peer is written: an I/O thread's line must neither read the stream
// halfway through its swap nor land in the sink.
std::mutex& standard_error_lock() {
  // Never destroyed: I/O threads may still write a line while the process
  // exits, until the transport has stopped them.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Captures what the runtime prints to standard error during its lifetime.
class RuntimeMessages {
 public:
  RuntimeMessages() : hold_(standard_error_lock()), sink_(runtime_message_sink()), saved_(stderr) {
    if (sink_ == nullptr) return;
    // Nothing printed since the last rewind leaves the stream at its start.
    if (runtime_message[0] != '\0') {
      std::rewind(sink_);
      runtime_message[0] = '\0';
    }
    stderr = sink_;
  }
  ~RuntimeMessages() {
    if (sink_ != nullptr) stderr = saved_;
  }
  RuntimeMessages(const RuntimeMessages&) = delete;
  RuntimeMessages& operator=(const RuntimeMessages&) = delete;
  // The first line printed so far, without its newline and without the
  // program's name that warnx puts first; empty when none.
  const char* first_line() {
    if (sink_ == nullptr) return "";
    std::fflush(sink_);
    runtime_message[sizeof runtime_message - 1] = '\0';
    runtime_message[std::strcspn(runtime_message, "\n")] = '\0';
    const char* line = runtime_message;
    const size_t name_length = std::strlen(program_invocation_short_name);
    if (std::strncmp(line, program_invocation_short_name, name_length) == 0 &&
        std::strncmp(line + name_length, ": ", 2) == 0) {
      line += name_length + 2;
    }
    return line;
  }

 private:
  std::lock_guard<std::mutex> hold_;
  FILE* sink_;
  FILE* saved_;
};

uint32_t word_at(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

const struct SVCXPRT::xp_ops Connection::kOps = {op_recv, op_stat, op_getargs, op_reply, op_freeargs, op_destroy};
const struct SVCXPRT::xp_ops2 Connection::kOps2 = {op_control};

Connection::Connection(int fd, const sockaddr_storage& peer, socklen_t peer_length, PeerIdentity identity,
                       const TransportLimits& limits, const ServicePrograms& programs, RecordBudget* budget,
                       const TransportHooks& hooks, Admission* admission)
    : fd_(fd),
      peer_(peer),
      peer_length_(peer_length),
      identity_(std::move(identity)),
      limits_(limits),
      programs_(programs),
      hooks_(hooks),
      admission_(admission),
      reader_(limits.max_record_bytes, budget) {
  xprt_.xp_fd = fd;
  xprt_.xp_ops = &kOps;
  xprt_.xp_ops2 = &kOps2;
  xprt_.xp_netid = identity_.channel == PeerChannel::kLocal ? kLocalNetid : kNetid;
  xprt_.xp_addrlen = static_cast<int>(peer_length);
  std::memcpy(&xprt_.xp_raddr, &peer_, std::min<size_t>(peer_length, sizeof xprt_.xp_raddr));
  xprt_.xp_rtaddr.buf = &peer_;
  xprt_.xp_rtaddr.len = peer_length;
  xprt_.xp_rtaddr.maxlen = sizeof peer_;
  xprt_.xp_verf = _null_auth;
  xprt_.xp_p1 = this;
  (void)runtime_message_sink();
  if (hooks_.peer_changed != nullptr) hooks_.peer_changed(nullptr, &identity_);
}

Connection::~Connection() {
  deliver_notices();
  if (hooks_.peer_changed != nullptr) hooks_.peer_changed(&identity_, nullptr);
  channel_.reset();  // its goodbye goes out on the descriptor, so before it closes
  ::close(fd_);
}

void Connection::offer_tls(const TlsServerContext* context, bool required, ReportRate* refusal_lines) {
  tls_context_ = context;
  tls_required_ = required;
  refusal_lines_ = refusal_lines;
}

void Connection::report_refusal(const char* subject, const std::string& what) {
  uint64_t left_out = 0;
  if (refusal_lines_ != nullptr && !refusal_lines_->allow(monotonic_ms(), &left_out)) return;
  if (left_out == 0) {
    report(subject, what.c_str());
    return;
  }
  const std::string line = what + " (" + std::to_string(left_out) + " more such lines left out)";
  report(subject, line.c_str());
}

void Connection::refuse(PeerRefusal why, const std::string& what) {
  if (closing_) return;
  fail(nullptr);
  if (defer_notices_) {
    note(Notice{true, why, identity_});
  } else if (hooks_.peer_refused != nullptr) {
    hooks_.peer_refused(identity_, why);
  }
  report_refusal("refusing the connection", what);
}

void Connection::set_identity(PeerIdentity identity) {
  PeerIdentity before = std::move(identity_);
  identity_ = std::move(identity);
  if (defer_notices_) {
    note(Notice{false, PeerRefusal::kHandshakeFailed, std::move(before)});
  } else if (hooks_.peer_changed != nullptr) {
    hooks_.peer_changed(&before, &identity_);
  }
}

void Connection::note(Notice notice) {
  try {
    notices_.push_back(std::move(notice));
  } catch (const std::bad_alloc&) {
    // The program's count of this peer may then be off by one; the
    // connection itself is served on.
  }
}

void Connection::deliver_notices() {
  for (const Notice& notice : notices_) {
    if (notice.refusal) {
      if (hooks_.peer_refused != nullptr) hooks_.peer_refused(notice.identity, notice.why);
    } else if (hooks_.peer_changed != nullptr) {
      hooks_.peer_changed(&notice.identity, &identity_);
    }
  }
  notices_.clear();
}

void Connection::fail(const char* why) {
  if (closing_) return;
  closing_ = true;
  if (why == nullptr) return;
  report("closing the connection", why);
}

void Connection::hold_last_reply(uint64_t ticket) {
  if (last_status_at_ == kNoStatus) return;
  try {
    held_.push_back(HeldReply{last_reply_at_, last_status_at_, ticket, false});
  } catch (const std::bad_alloc&) {
    // The reply cannot be settled later, so it must not go out at all: the
    // replies queued before it still do, as for any connection that fails.
    out_.truncate(static_cast<size_t>(last_reply_at_ - sent_bytes_));
    fail("out of memory for a reply held for its outcome");
  }
  last_status_at_ = kNoStatus;
}

void Connection::settle_held(bool (*settled)(uint64_t ticket, int* status)) {
  for (HeldReply& h : held_) {
    if (h.settled) continue;
    int status = 0;
    if (settled != nullptr && !settled(h.ticket, &status)) continue;
    h.settled = true;
    // Nothing at or behind the first held reply has been sent, so the
    // status word is still in out_ unless the reply was withdrawn.
    const uint64_t at = h.status_at - sent_bytes_;
    if (status == 0 || at + 4 > out_.length()) continue;
    const uint32_t word = static_cast<uint32_t>(status);
    char* p = out_.begin() + at;
    p[0] = static_cast<char>(word >> 24);
    p[1] = static_cast<char>(word >> 16);
    p[2] = static_cast<char>(word >> 8);
    p[3] = static_cast<char>(word);
  }
  const auto first_held = std::find_if(held_.begin(), held_.end(), [](const HeldReply& h) { return !h.settled; });
  held_.erase(held_.begin(), first_held);
}

size_t Connection::sendable() const {
  if (held_.empty()) return out_.length();
  return static_cast<size_t>(std::min<uint64_t>(held_.front().reply_at - sent_bytes_, out_.length()));
}

void Connection::report(const char* subject, const char* what) {
  const char* name = hooks_.program_name != nullptr ? *hooks_.program_name : nullptr;
  const std::lock_guard<std::mutex> hold(standard_error_lock());
  if (identity_.channel == PeerChannel::kLocal) {
    // A Unix socket's peer has no address worth naming: its user is who it is.
    std::fprintf(stderr, "%s: %s from %s on the local socket: %s\n", name != nullptr ? name : "kestrune_db_svc",
                 subject, identity_.principal.c_str(), what);
    return;
  }
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  (void)getnameinfo(reinterpret_cast<const sockaddr*>(&peer_), peer_length_, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
  std::fprintf(stderr, "%s: %s from %s port %s: %s\n", name != nullptr ? name : "kestrune_db_svc", subject, host,
               port, what);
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
  // answered in order, a bounded number per turn.
  if (!ahead_.append(bytes + taken, n - taken)) fail("out of memory for its calls");
}

ssize_t Connection::receive(char* target, size_t capacity) {
  if (channel_ != nullptr) {
    const ssize_t got = channel_->read(target, capacity);
    if (got == -2) fail(nullptr);
    return got < 0 ? -1 : got;
  }
  for (;;) {
    const ssize_t got = ::recv(fd_, target, capacity, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) fail(nullptr);
    return -1;
  }
}

void Connection::on_writable() {
  if (tls_state_ == TlsState::kHandshaking) {
    advance_handshake();
    return;
  }
  send_replies();
}

void Connection::on_readable(char* scratch, size_t scratch_length) {
  // The handshake reads until the socket is empty; so does every way out of
  // the loop below that sets this again.
  input_drained_ = true;
  if (tls_state_ == TlsState::kProbeAnswered) {
    (void)refuse_injected_bytes();
    return;
  }
  if (tls_state_ == TlsState::kHandshaking) {
    advance_handshake();
    return;
  }
  input_drained_ = false;
  size_t budget = kReadBudget;
  // Plaintext the TLS session has already taken from the socket is read on
  // past the record and the budget (it is at most one TLS record): epoll
  // would not say it is there.
  while (!closing_ && !eof_ &&
         ((!reader_.complete() && budget > 0) || (channel_ != nullptr && channel_->pending()))) {
    size_t room = 0;
    char* direct = nullptr;
    if (reader_.body_remaining() >= kDirectReadAtLeast) {
      direct = reader_.body_space(budget, &room);
      if (direct == nullptr) {
        check(reader_.over_budget() ? RecordReader::Status::kOverBudget : RecordReader::Status::kNoMemory);
        return;
      }
    }
    char* target = direct != nullptr ? direct : scratch;
    const size_t capacity = direct != nullptr ? room : std::min(scratch_length, budget);
    const ssize_t got = receive(target, capacity);
    if (got <= 0) {
      input_drained_ = true;
      if (got == 0) eof_ = true;
      return;
    }
    const auto n = static_cast<size_t>(got);
    budget -= std::min(budget, n);
    if (direct != nullptr) {
      check(reader_.commit_body(n));
    } else {
      take(scratch, n);
    }
    // The socket is drained for now. A TLS session hands out a record at a
    // time, so it reads on until it has nothing more.
    if (n < capacity && channel_ == nullptr) {
      input_drained_ = true;
      return;
    }
  }
}

void Connection::read_ahead() {
  if (ahead_.empty()) {
    ahead_.clear(limits_.keep_buffer_bytes);
    return;
  }
  size_t taken = 0;
  check(reader_.feed(ahead_.begin(), ahead_.length(), &taken));
  ahead_.consume(taken);
  if (ahead_.empty()) ahead_.clear(limits_.keep_buffer_bytes);
}

uint32_t Connection::wanted_events() const {
  if (closing_) return 0;
  if (tls_state_ == TlsState::kHandshaking) return channel_->handshake_events();
  uint32_t events = 0;
  if (tls_state_ == TlsState::kProbeAnswered) return sendable() != 0 ? uint32_t{EPOLLOUT} : 0;
  if (!closing_ && !eof_ && !reader_.complete() && out_.length() <= limits_.pause_reading_bytes) events |= EPOLLIN;
  if (!closing_ && sendable() != 0) events |= EPOLLOUT;
  return events;
}

void Connection::serve_record() {
  CallCredentials credentials;
  char credential_body[MAX_AUTH_BYTES];
  char verifier_body[MAX_AUTH_BYTES];
  rpc_msg call{};
  call.rm_call.cb_cred.oa_base = credential_body;
  call.rm_call.cb_verf.oa_base = verifier_body;

  xdrmem_create(&call_xdr_, const_cast<char*>(reader_.record()), static_cast<u_int>(reader_.record_length()),
                XDR_DECODE);
  memory_ops_ = call_xdr_.x_ops;
  decode_ops_ = *memory_ops_;
  decode_ops_.x_getlong = getlong_noting;
  call_xdr_.x_ops = &decode_ops_;
  call_xdr_.x_public = reinterpret_cast<char*>(this);
  arguments_out_of_memory_ = false;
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
    if (call.rm_call.cb_cred.oa_flavor == AUTH_SYS) request.rq_clntcred = &credentials.unix_parms;
    // The order of the runtime's own service loop: credentials first, then
    // the program, then its version.
    const ServiceProgram* program = programs_.find(request.rq_prog);
    enum auth_stat refusal = AUTH_OK;
    if (call.rm_call.cb_cred.oa_flavor == kAuthTls && answer_tls_probe(call)) {
      // Answered: the handshake follows the reply.
    } else if (auth != AUTH_OK) {
      svcerr_auth(&xprt_, auth);
    } else if ((refusal = admit(request.rq_proc)) != AUTH_OK) {
      svcerr_auth(&xprt_, refusal);
    } else if (program == nullptr) {
      svcerr_noprog(&xprt_);
    } else if (request.rq_vers != program->version) {
      svcerr_progvers(&xprt_, program->version, program->version);
    } else {
      program->dispatch(&request, &xprt_);
    }
  }
  xdr_destroy(&call_xdr_);
  reader_.next(limits_.keep_buffer_bytes);
  if (tls_state_ == TlsState::kProbeAnswered) {
    if (!ahead_.empty()) {
      refuse(PeerRefusal::kInjectedBytes, "bytes followed its STARTTLS probe before the TLS handshake");
      return;
    }
    (void)refuse_injected_bytes();
    return;
  }
  if (!closing_) read_ahead();
}

enum auth_stat Connection::admit(rpcproc_t procedure) {
  if (tls_required_refuses(identity_, tls_required_, procedure)) {
    if (hooks_.peer_refused != nullptr) hooks_.peer_refused(identity_, PeerRefusal::kTlsRequired);
    report_refusal("refusing a call", "TLS is required and the call came over plain TCP");
    return AUTH_TOOWEAK;
  }
  if (admission_ == nullptr) return AUTH_OK;
  PeerRefusal why = PeerRefusal::kPlainRemote;
  const enum auth_stat refusal = admission_->check(identity_, procedure, &why);
  if (refusal == AUTH_OK) return AUTH_OK;
  if (hooks_.peer_refused != nullptr) hooks_.peer_refused(identity_, why);
  if (admission_->report_due(identity_.host, transport_now_ms())) {
    switch (why) {
      case PeerRefusal::kPlainRemote:
        report("refusing calls",
               "plain TCP from a host that is not loopback is not served in protected mode (the server's "
               "--serve-remote-anonymous serves it)");
        break;
      default:
        report("refusing calls", "its calls are not admitted");
        break;
    }
  }
  return refusal;
}

bool Connection::answer_tls_probe(const rpc_msg& call) {
  const ServiceProgram* program = programs_.find(call.rm_call.cb_prog);
  if (tls_context_ == nullptr || tls_state_ != TlsState::kPlain || identity_.channel != PeerChannel::kTcp ||
      call.rm_call.cb_proc != 0 || program == nullptr || call.rm_call.cb_vers != program->version) {
    return false;
  }
  rpc_msg reply{};
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf.oa_flavor = AUTH_NONE;
  reply.acpted_rply.ar_verf.oa_base = kStartTls;
  reply.acpted_rply.ar_verf.oa_length = sizeof kStartTls - 1;
  reply.acpted_rply.ar_stat = SUCCESS;
  reply.acpted_rply.ar_results.where = nullptr;
  reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void));
  if (!queue_reply(&reply)) return true;  // the connection is closing
  tls_state_ = TlsState::kProbeAnswered;
  return true;
}

bool Connection::refuse_injected_bytes() {
  // Until the STARTTLS reply has left, a client that follows the protocol
  // sends nothing: whatever is there came before it could know TLS was
  // accepted, and would be taken for its handshake.
  char byte;
  const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) {
    refuse(PeerRefusal::kInjectedBytes, "bytes followed its STARTTLS probe before the TLS handshake");
    return true;
  }
  if (got == 0) eof_ = true;
  return false;
}

void Connection::start_handshake() {
  channel_ = TlsChannel::accept(*tls_context_, fd_);
  if (channel_ == nullptr) {
    fail("out of memory for its TLS session");
    return;
  }
  tls_state_ = TlsState::kHandshaking;
  advance_handshake();
}

void Connection::advance_handshake() {
  switch (channel_->handshake()) {
    case TlsChannel::Step::kDone: {
      std::string principal = channel_->principal();
      if (principal.empty()) {
        refuse(PeerRefusal::kBadCertificate,
               "its certificate names no principal it may use (no subjectAltName or CN, or a name kept for "
               "peers without one: anonymous, uid:N)");
        return;
      }
      tls_state_ = TlsState::kEstablished;
      PeerIdentity proven;
      proven.channel = PeerChannel::kTls;
      proven.principal = std::move(principal);
      proven.host = identity_.host;
      proven.loopback = identity_.loopback;
      set_identity(std::move(proven));
      return;
    }
    case TlsChannel::Step::kWantRead:
    case TlsChannel::Step::kWantWrite:
      return;
    case TlsChannel::Step::kFailed:
      refuse(channel_->failure(), channel_->failure_text());
      return;
  }
}

void Connection::answer_undecodable_header() {
  const char* record = reader_.record();
  const size_t length = reader_.record_length();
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

namespace {

// Encodes reply into the `room` bytes at `at`; false when it does not fit.
bool encode_reply(char* at, size_t room, rpc_msg* reply, size_t* size) {
  XDR xdrs;
  xdrmem_create(&xdrs, at, static_cast<u_int>(std::min<size_t>(room, 0x7fffffffu)), XDR_ENCODE);
  const bool encoded = xdr_replymsg(&xdrs, reply);
  *size = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  return encoded;
}

// Replies up to this size are encoded at once, without measuring them
// first: nearly all of them.
constexpr size_t kFirstTryBytes = 1024;

}  // namespace

bool Connection::queue_reply(rpc_msg* reply) {
  last_status_at_ = kNoStatus;
  if (closing_) return false;
  reply->rm_xid = xid_;
  char* at = out_.reserve(4 + kFirstTryBytes);
  if (at == nullptr) return false;
  size_t size = 0;
  if (!encode_reply(at + 4, std::min(out_.spare() - 4, limits_.max_reply_bytes), reply, &size)) {
    // Too long for the room: measured, then encoded into room of its size.
    const u_long measured = xdr_sizeof(reinterpret_cast<xdrproc_t>(&xdr_replymsg), reply);
    if (measured == 0 || measured > limits_.max_reply_bytes || measured > kMaxFragmentLength) return false;
    if (out_.length() + 4 + measured > limits_.max_unsent_bytes) {
      fail("too many replies that it does not read");
      return false;
    }
    if ((at = out_.reserve(4 + measured)) == nullptr) return false;
    if (!encode_reply(at + 4, measured, reply, &size) || size != measured) return false;
  }
  if (out_.length() + 4 + size > limits_.max_unsent_bytes) {
    fail("too many replies that it does not read");
    return false;
  }
  encode_record_mark(static_cast<uint32_t>(size), true, at);
  if (reply->rm_direction == REPLY && reply->rm_reply.rp_stat == MSG_ACCEPTED &&
      reply->acpted_rply.ar_stat == SUCCESS && reply->acpted_rply.ar_results.proc != nullptr) {
    // The results follow a header whose only variable part is the
    // verifier: xid, direction, reply status, verifier flavour and length,
    // its padded body, accept status. No second pass over the results.
    const size_t results_at = 6 * 4 + RNDUP(size_t{reply->acpted_rply.ar_verf.oa_length});
    if (results_at + 4 <= size) {
      last_reply_at_ = sent_bytes_ + out_.length();
      last_status_at_ = last_reply_at_ + 4 + results_at;
    }
  }
  out_.commit(4 + size);
  // Queued only: the transport sends the replies of a turn together, in one
  // system call per connection, once every call of the turn is served.
  return true;
}

void Connection::send_replies() {
  // A connection closing for another reason still sends what it answered
  // before, as far as the socket takes it at once; one whose socket failed
  // sends nothing more. A held reply and those behind it wait for its
  // ticket.
  if (tls_state_ == TlsState::kHandshaking) return;
  while (!write_failed_ && sendable() != 0) {
    // Checked before every send of the STARTTLS reply: once its last byte
    // has gone, the client's handshake may rightly be on its way.
    if (tls_state_ == TlsState::kProbeAnswered && refuse_injected_bytes()) return;
    const size_t length = sendable();
    const ssize_t sent = transmit(length);
    if (sent == -2) {
      write_failed_ = true;
      fail(nullptr);
      return;
    }
    if (sent < 0) return;
    out_.consume(static_cast<size_t>(sent));
    sent_bytes_ += static_cast<uint64_t>(sent);
    // The socket took less than all: it is full, and the next send would
    // only say so. The rest waits for EPOLLOUT. A TLS session takes a
    // record at a time, and says when it is full.
    if (static_cast<size_t>(sent) < length && channel_ == nullptr) return;
  }
  if (out_.empty()) out_.clear(limits_.keep_buffer_bytes);
  if (out_.empty() && tls_state_ == TlsState::kProbeAnswered && !closing_) start_handshake();
}

ssize_t Connection::transmit(size_t length) {
  if (channel_ != nullptr) return channel_->write(out_.begin(), length);
  for (;;) {
    const ssize_t sent = ::send(fd_, out_.begin(), length, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

// The operations vector. Only getargs, reply and freeargs are used: calls
// are received by the transport's loop, not through the runtime.
bool_t Connection::op_recv(SVCXPRT*, rpc_msg*) { return FALSE; }
enum xprt_stat Connection::op_stat(SVCXPRT*) { return XPRT_IDLE; }
void Connection::op_destroy(SVCXPRT*) {}
bool_t Connection::op_control(SVCXPRT*, const u_int, void*) { return FALSE; }

bool_t Connection::getlong_noting(XDR* xdrs, long* value) {
  auto* self = reinterpret_cast<Connection*>(xdrs->x_public);
  if (!self->memory_ops_->x_getlong(xdrs, value)) return FALSE;
  self->last_word_ = static_cast<uint32_t>(*value);
  return TRUE;
}

bool Connection::decode_arguments(xdrproc_t codec, void* args) {
  last_word_ = 0;
  char said[sizeof runtime_message];
  bool decoded = false;
  int decode_errno = 0;
  {
    RuntimeMessages messages;
    errno = 0;
    decoded = (*codec)(&call_xdr_, args) != 0;
    decode_errno = errno;
    std::snprintf(said, sizeof said, "%s", decoded ? "" : messages.first_line());
  }
  if (decoded) return true;
  // A length larger than what is left of the record is garbage even when
  // its allocation is what failed: the bytes it announces are not there.
  const size_t left = reader_.record_length() - xdr_getpos(&call_xdr_);
  if (decode_errno == ENOMEM && last_word_ <= left) {
    arguments_out_of_memory_ = true;
    char line[640];
    std::snprintf(line, sizeof line, "out of memory decoding its arguments%s%s%s", said[0] != '\0' ? " (" : "",
                  said, said[0] != '\0' ? ")" : "");
    report("answering SYSTEM_ERR to a call", line);
  }
  return false;
}

bool_t Connection::op_getargs(SVCXPRT* xprt, xdrproc_t codec, void* args) {
  return static_cast<Connection*>(xprt->xp_p1)->decode_arguments(codec, args) ? TRUE : FALSE;
}

bool_t Connection::op_freeargs(SVCXPRT*, xdrproc_t codec, void* args) {
  XDR xdrs{};
  xdrs.x_op = XDR_FREE;
  return (*codec)(&xdrs, args);
}

bool_t Connection::op_reply(SVCXPRT* xprt, rpc_msg* reply) {
  auto* self = static_cast<Connection*>(xprt->xp_p1);
  // The dispatcher answers every failed decode with svcerr_decode; one that
  // failed for lack of memory was a sound call the server could not take.
  if (self->arguments_out_of_memory_ && reply->rm_direction == REPLY && reply->rm_reply.rp_stat == MSG_ACCEPTED &&
      reply->acpted_rply.ar_stat == GARBAGE_ARGS) {
    reply->acpted_rply.ar_stat = SYSTEM_ERR;
  }
  return self->queue_reply(reply) ? TRUE : FALSE;
}

const PeerIdentity* transport_peer_identity(const SVCXPRT* xprt) {
  if (xprt == nullptr || xprt->xp_ops != &Connection::kOps) return nullptr;
  return &static_cast<const Connection*>(xprt->xp_p1)->identity_;
}

void transport_hold_reply(SVCXPRT* xprt, uint64_t ticket) {
  if (xprt == nullptr || xprt->xp_ops != &Connection::kOps) return;
  static_cast<Connection*>(xprt->xp_p1)->hold_last_reply(ticket);
}

}  // namespace kestrune
