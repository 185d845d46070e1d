// One client connection of the server's own RPC transport: a non-blocking
// TCP socket, the record being assembled from it, the calls read ahead, the
// queue of replies not yet written, and the SVCXPRT through which the
// dispatcher decodes the call's arguments and sends its reply.
#ifndef KESTRUNE_TRANSPORT_CONNECTION_H
#define KESTRUNE_TRANSPORT_CONNECTION_H

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/admission.h"
#include "transport/peer_identity.h"
#include "transport/report_rate.h"
#include "transport/tls_channel.h"
#include "transport/tls_server_context.h"
#include "transport/transport_buffer.h"
#include "transport/transport_hooks.h"
#include "transport/transport_limits.h"
#include "transport/transport_record_budget.h"
#include "transport/transport_record_reader.h"

namespace kestrune {

// A program a transport serves, its one version, and the routine its calls
// go to.
struct ServiceProgram {
  u_long program = 0;
  u_long version = 0;
  void (*dispatch)(struct svc_req*, SVCXPRT*) = nullptr;
};

// The programs one transport serves, each with one version; a call is
// routed by its program number. Fixed room, so that connections can hold a
// reference that never moves.
struct ServicePrograms {
  static constexpr size_t kMax = 4;
  ServiceProgram list[kMax];
  size_t count = 0;

  // The program numbered `program`, or null.
  const ServiceProgram* find(u_long program) const {
    for (size_t i = 0; i < count; ++i) {
      if (list[i].program == program) return &list[i];
    }
    return nullptr;
  }
};

class Connection {
 public:
  // Takes ownership of `fd` (a connected, non-blocking socket) and closes it
  // when destroyed; `identity` is who the peer at `peer` is. `limits`,
  // `programs`, `budget`, `hooks` and `admission` must outlive the
  // connection. Its record buffer is charged to `budget`: a record that
  // would take the budget past its limit closes the connection, with a
  // line on standard error naming the peer. Calls that `admission` refuses
  // are answered AUTH_ERROR without reaching their program.
  Connection(int fd, const sockaddr_storage& peer, socklen_t peer_length, PeerIdentity identity,
             const TransportLimits& limits, const ServicePrograms& programs, RecordBudget* budget,
             const TransportHooks& hooks, Admission* admission);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Who the peer is (transport/peer_identity.h).
  const PeerIdentity& identity() const { return identity_; }
  // Replaces it (after a TLS handshake) and tells the peer_changed hook.
  void set_identity(PeerIdentity identity);
  // Offers TLS under `context` (null: none; it must outlive the
  // connection): a null call with an AUTH_TLS credential is answered with
  // the STARTTLS verifier, and the TLS handshake follows once that reply is
  // sent. With `required`, calls other than the null procedure over plain
  // TCP are refused with AUTH_TOOWEAK (transport/tls_admission.h). Call
  // before the first call is served.
  // Lines about refused peers go out as `refusal_lines` allows (it must
  // outlive the connection; null: all of them).
  void offer_tls(const TlsServerContext* context, bool required, ReportRate* refusal_lines);
  // True from the STARTTLS reply until the handshake is done: the
  // transport closes a connection that takes longer than its limit.
  bool handshaking() const { return tls_state_ == TlsState::kProbeAnswered || tls_state_ == TlsState::kHandshaking; }
  // While `defer` holds, the hooks that tell of the peer (peer_changed for
  // an identity a TLS handshake proved, peer_refused) are not called where
  // that happens but noted for deliver_notices, which calls them: for a
  // connection that an I/O thread serves while the hooks belong to the
  // executing thread. The destructor delivers what is left.
  void defer_notices(bool defer = true) { defer_notices_ = defer; }
  void deliver_notices();
  // Marks the connection for closing because its peer was refused: tells
  // the peer_refused hook, and writes "refusing the connection from PEER:
  // what" on standard error, a few such lines a minute at most.
  void refuse(PeerRefusal why, const std::string& what);

  // Reads what the socket offers, at most about one MiB per call so that a
  // fast sender cannot hold the loop, and assembles it into the next
  // record. Stops at a complete record: bytes after it are kept for later.
  // `scratch` is the loop's read buffer, shared by all connections.
  void on_readable(char* scratch, size_t scratch_length);
  // True when the last on_readable found the socket empty or at its end
  // (or the TLS handshake took what it had): false when it stopped at a
  // complete record or its budget with bytes perhaps left. A transport that
  // hears of input only as it arrives (edge-triggered) reads again before it
  // waits unless this is true.
  bool input_drained() const { return input_drained_; }
  // Writes queued replies as far as the socket takes them, or takes the
  // TLS handshake a step further.
  void on_writable();
  // Sends the queued replies in one system call (a second only when
  // interrupted), as far as the socket takes them; the rest waits for
  // on_writable. A socket that fails marks the connection for closing.
  // Replies are only queued while calls are served, so the transport calls
  // this once per turn, after serving the connection's calls of the turn.
  void send_replies();

  // True when a complete record waits to be served.
  bool has_record() const { return reader_.complete(); }
  // True when that record may be served now: not while the replies the
  // client has not read exceed the pause limit, so that calls read ahead
  // wait as those still in the socket do.
  bool may_serve() const { return has_record() && out_.length() <= limits_.pause_reading_bytes; }
  // True while a record has begun to arrive but is not complete, and while
  // a complete one that counts against the record budget cannot be served
  // because its client reads no replies: either may hold its memory only
  // for the assembly time, or a client could keep the budget for ever.
  bool assembling() const {
    return reader_.started() || (has_record() && !may_serve() && reader_.charged() != 0);
  }
  // Serves the complete record (has_record() must be true): checks the call
  // header and credentials, answers what the runtime would answer itself
  // (RPC_MISMATCH, AUTH_ERROR, PROG_UNAVAIL for a program not served,
  // PROG_MISMATCH with that program's one version as both bounds) or calls
  // the program's dispatch routine; then assembles the next record from
  // what was read ahead. Replies are queued, not sent: send_replies sends
  // them. svc_sendreply reports failure for a reply that cannot be queued
  // (over max_reply_bytes, or the connection is closing); a reply queued but
  // then not sendable closes the connection.
  //
  // Arguments that cannot be decoded are answered as the dispatch routine
  // answers them (GARBAGE_ARGS through svcerr_decode), except when the
  // decoding failed because memory ran out while the record itself was
  // sound: that call is answered SYSTEM_ERR instead, and one line naming
  // the peer goes to standard error in place of the runtime's own message.
  void serve_record();

  // The epoll events this connection waits for now: input unless a record
  // waits to be served, the peer finished sending, or too many replies
  // wait; output while replies wait that are not held.
  uint32_t wanted_events() const;
  size_t unsent() const { return out_.length(); }
  // Memory its record, read-ahead and reply buffers hold, in bytes.
  size_t buffered_capacity() const { return reader_.capacity() + ahead_.capacity() + out_.capacity(); }
  // True once the connection must go: an error, a limit, or a peer that
  // stopped sending and has nothing left to be answered.
  bool should_close() const { return closing_ || (eof_ && !has_record() && out_.empty()); }
  // Marks the connection for closing; `why` (when not null) goes to
  // standard error with the peer's address.
  void fail(const char* why);
  // See transport_hold_reply. settle_held asks `settled` about the ticket
  // of every held reply not settled yet, replaces the status of those that
  // settle with a failure, and lets the replies in front of the first one
  // still held be sent.
  void hold_last_reply(uint64_t ticket);
  void settle_held(bool (*settled)(uint64_t ticket, int* status));
  // True while a reply waits for its ticket.
  bool holds_replies() const { return !held_.empty(); }

  // Bookkeeping of the transport that owns the connection.
  uint32_t armed_events = 0;
  bool in_ready_queue = false;
  bool rearm_pending = false;      // its epoll events are checked at the end of the turn
  bool replies_pending = false;    // replies queued this turn wait to be sent at its end
  int64_t assembly_deadline = -1;  // ms on the monotonic clock; -1: none
  int64_t handshake_deadline = -1;  // the same, for the TLS handshake
  bool closed = false;             // waits to be freed at the end of the turn
  // With I/O threads (transport/io_thread.h): the thread that serves the
  // socket, and the link and purpose of a connection handed between it and
  // the executing thread. The thread whose turn it is owns the connection;
  // the io_ fields below are the I/O thread's alone, even while the
  // executing thread holds the connection.
  // To an I/O thread: kAdopt (a connection it had not), kReturn (served),
  // kRelease (served, and its socket to leave the thread for the loop). To
  // the loop: kServe (calls to serve), kClosed (gone from the thread),
  // kReleased (its socket the loop's now).
  enum class Handoff { kAdopt, kReturn, kRelease, kServe, kClosed, kReleased };
  bool on_io_thread = false;       // false: the loop serves its socket itself
  uint64_t served_in_turn = 0;     // the loop's count of turns when it was last served
  size_t io_thread = 0;
  Handoff handoff = Handoff::kAdopt;
  Connection* next_handoff = nullptr;
  bool io_lent = false;            // the executing thread has it now
  bool io_input_waiting = false;   // input may wait in the socket
  bool io_closed = false;          // gone from the thread's epoll set
  bool io_read_on = false;         // in the thread's list to read on next pass
  uint32_t io_missed_events = 0;   // events that came while it was lent

 private:
  static bool_t op_recv(SVCXPRT*, rpc_msg*);
  static enum xprt_stat op_stat(SVCXPRT*);
  static bool_t op_getargs(SVCXPRT*, xdrproc_t, void*);
  static bool_t op_reply(SVCXPRT*, rpc_msg*);
  static bool_t op_freeargs(SVCXPRT*, xdrproc_t, void*);
  static void op_destroy(SVCXPRT*);
  static bool_t op_control(SVCXPRT*, const u_int, void*);
  static bool_t getlong_noting(XDR* xdrs, long* value);
  static const struct SVCXPRT::xp_ops kOps;
  friend void transport_hold_reply(SVCXPRT* xprt, uint64_t ticket);
  friend const PeerIdentity* transport_peer_identity(const SVCXPRT* xprt);
  static const struct SVCXPRT::xp_ops2 kOps2;

  // Where the connection's TLS stands: plain until a STARTTLS reply is
  // queued; then that reply goes out (nothing more is read meanwhile: bytes
  // behind the probe could have been put there by someone else); then the
  // handshake; then every record goes through the session.
  enum class TlsState { kPlain, kProbeAnswered, kHandshaking, kEstablished };
  // Answers a null call with an AUTH_TLS credential with the STARTTLS
  // verifier when TLS is offered here; false (nothing answered) otherwise.
  bool answer_tls_probe(const rpc_msg& call);
  // True (and the connection refused) when bytes arrived behind the probe.
  bool refuse_injected_bytes();
  void start_handshake();
  void advance_handshake();
  // Reads into `target` from the socket or the TLS session: the count,
  // 0 at the end of the stream, -1 when nothing can be read now (a failure
  // marks the connection for closing).
  ssize_t receive(char* target, size_t capacity);
  // Writes from out_ to the socket or the TLS session: the count, -1 when
  // nothing can be written now, -2 when writing failed.
  ssize_t transmit(size_t length);
  void take(const char* bytes, size_t n);
  void check(RecordReader::Status status);
  void read_ahead();
  void answer_undecodable_header();
  bool decode_arguments(xdrproc_t codec, void* args);
  // A hook's call held back by defer_notices: a refusal of `identity`, or
  // (refusal false) a change from `identity` to the present one.
  struct Notice {
    bool refusal;
    PeerRefusal why;
    PeerIdentity identity;
  };
  void note(Notice notice);
  // One line on standard error: "<subject> from <peer>: <what>".
  void report(const char* subject, const char* what);
  bool queue_reply(rpc_msg* reply);
  // AUTH_OK when the admission rules let the call through; else the
  // refusal, told to the peer_refused hook and, bounded, on standard error.
  enum auth_stat admit(rpcproc_t procedure);
  // report(subject, what) as far as refusal_lines_ lets such lines go out,
  // with the count of those left out since the last one.
  void report_refusal(const char* subject, const std::string& what);

  // A reply waiting for its ticket. Positions count the bytes of every
  // reply ever queued on the connection, so that sending (which consumes
  // out_ from the front) does not move them.
  struct HeldReply {
    uint64_t reply_at;   // its record mark
    uint64_t status_at;  // its status word
    uint64_t ticket;
    bool settled;
  };
  // Bytes of out_ that may be sent now: those in front of the first reply
  // still held.
  size_t sendable() const;

  int fd_;
  sockaddr_storage peer_{};
  socklen_t peer_length_;
  PeerIdentity identity_;
  const TransportLimits& limits_;
  const ServicePrograms& programs_;
  const TransportHooks& hooks_;
  Admission* admission_;
  SVCXPRT xprt_{};
  XDR call_xdr_{};  // over the record being served; arguments decode from it
  // call_xdr_'s operations with getlong replaced by one that notes the last
  // word decoded: when decoding fails for lack of memory, that word is the
  // length whose allocation failed.
  XDR::xdr_ops decode_ops_{};
  const XDR::xdr_ops* memory_ops_ = nullptr;
  uint32_t last_word_ = 0;
  // The arguments of the call being served could not be decoded for lack
  // of memory: its GARBAGE_ARGS answer goes out as SYSTEM_ERR.
  bool arguments_out_of_memory_ = false;
  uint32_t xid_ = 0;
  RecordReader reader_;
  TransportBuffer ahead_;  // bytes read past the complete record
  TransportBuffer out_;    // encoded replies, each one record of one fragment
  uint64_t sent_bytes_ = 0;  // bytes of replies consumed from out_ so far
  // Position of the status word of the reply queued last, or kNoStatus
  // when it has none (not queued, or not an accepted success).
  static constexpr uint64_t kNoStatus = UINT64_MAX;
  uint64_t last_status_at_ = kNoStatus;
  uint64_t last_reply_at_ = 0;  // position of that reply's record mark
  std::vector<HeldReply> held_;  // in the order of their replies; few at a time
  const TlsServerContext* tls_context_ = nullptr;
  bool tls_required_ = false;
  ReportRate* refusal_lines_ = nullptr;
  TlsState tls_state_ = TlsState::kPlain;
  std::unique_ptr<TlsChannel> channel_;  // from the handshake on
  bool eof_ = false;
  bool closing_ = false;
  bool write_failed_ = false;
  bool input_drained_ = false;
  bool defer_notices_ = false;
  std::vector<Notice> notices_;
};

}  // namespace kestrune

#endif
