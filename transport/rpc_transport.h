// The server's TCP transport for ONC RPC: a listening socket and an epoll
// loop over non-blocking connections. Each turn of the loop reads what the
// sockets offer, then serves the complete calls of each connection, at most
// TransportLimits::calls_per_turn of them, in the order the connections
// became ready, so that no client can hold the others back: one that stops
// halfway through a record, trickles, never reads its replies or pipelines
// many calls delays only itself. Once every call of the turn is served (and
// the program's end_of_turn hook has run), each connection's replies of the
// turn leave in one system call, up to the first reply still held for its
// ticket (transport_hold_reply): that one and those behind it wait for a
// later turn. Service is single-threaded; calls of one connection are
// answered in order.
//
// With I/O threads (use_io_threads), the thread that runs the loop still
// accepts, serves every call and runs every hook, but the sockets are
// served elsewhere: each connection belongs to one I/O thread
// (transport/io_thread.h), which reads and assembles its records, runs its
// TLS, sends its replies and closes it when it stalls or fails. A
// connection with calls to serve is handed to the loop, served in its turn
// as above, and handed back with the replies of the turn; one whose reply
// is held stays with the loop, which sends the replies in front of the
// held one itself, until the ticket settles. One connection at a time may
// move to the loop, which then serves its socket as it would without I/O
// threads: one that has been the only connection served for a while, so
// that a lone client with one call in flight pays no handoff between
// threads.
#ifndef KESTRUNE_TRANSPORT_RPC_TRANSPORT_H
#define KESTRUNE_TRANSPORT_RPC_TRANSPORT_H

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transport/admission.h"
#include "transport/connection.h"
#include "transport/io_handoff.h"
#include "transport/io_thread.h"
#include "transport/memory_return.h"
#include "transport/transport_hooks.h"
#include "transport/transport_limits.h"

namespace kestrune {

class RpcTransport {
 public:
  // Serves `program`; add_program adds others. `hooks` tell the program
  // around the transport what it does (transport/transport_hooks.h).
  RpcTransport(const ServiceProgram& program, const TransportLimits& limits = TransportLimits(),
               const TransportHooks& hooks = TransportHooks());
  ~RpcTransport();
  RpcTransport(const RpcTransport&) = delete;
  RpcTransport& operator=(const RpcTransport&) = delete;

  // Listens on all IPv4 addresses at a port the system picks (port 0) or at
  // `port`. 0 on success, else the errno value of the step that failed
  // (the transport is then unusable).
  int listen(uint16_t port = 0);
  // Listens on each of `addresses` (IPv4 or IPv6; the port in each is
  // ignored), all at one port: `port`, or when 0 the one the system picks
  // for the first address. An IPv6 socket serves IPv6 only, so :: and
  // 0.0.0.0 can be listened on side by side. 0 on success, else the errno
  // value of the step that failed, and *failed (when not null) is the index
  // of the address it failed for (the transport is then unusable). EINVAL
  // for an empty list.
  int listen(const std::vector<sockaddr_storage>& addresses, uint16_t port, size_t* failed = nullptr);
  // The port listened on (host order); 0 before listen succeeded.
  uint16_t port() const { return port_; }

  // Listens on a Unix stream socket at `path` too, made readable and
  // writable by every user (mode 0666; the directory around it decides who
  // reaches it); its peers are known by their user id (SO_PEERCRED) and are
  // served like those of the TCP port. A socket file left at path by a
  // server that is gone is replaced; the file is removed when the
  // transport goes, unless another has taken its place. 0 on success;
  // EADDRINUSE when a server answers on the socket at path; ENOTSOCK when
  // path is something other than a socket; ENAMETOOLONG when it does not
  // fit a socket address; EINVAL when it is empty or a socket was listened
  // on already; else the errno value of the step that failed (nothing is
  // left at path then).
  int listen_local(const std::string& path);
  // The Unix socket's path; empty before listen_local succeeded.
  const std::string& local_path() const { return local_path_; }

  // The rules that admit calls (transport/admission.h); none until set.
  // Applies to the calls served from then on, on every connection.
  void set_admission_rules(const AdmissionRules& rules) { admission_.set_rules(rules); }

  // Offers RPC over TLS on the TCP port under `context` (which must outlive
  // the transport): see Connection::offer_tls. With `required`, plain TCP
  // calls other than the null procedure are refused. Call before listen.
  void offer_tls(const TlsServerContext* context, bool required) {
    tls_context_ = context;
    tls_required_ = required;
  }

  // Serves the connections' sockets on `count` I/O threads from now on (0:
  // the loop serves them itself, as it does until this is called). Call
  // once, before listen. 0; EINVAL when called again or after listen; else
  // the errno value of the thread, eventfd or epoll set that could not be
  // made (the transport is then unusable).
  int use_io_threads(size_t count);
  size_t io_threads() const { return io_threads_.size(); }
  // Stops the I/O threads and waits for them, so that nothing they reach
  // (a TLS context, say) may go before them at exit; no turn may run after
  // this. The connections stay open until the transport goes.
  void stop_io_threads() { io_threads_.clear(); }

  // Serves `program` too, on the same port and under the same limits.
  // 0; EEXIST when a program of that number is served already; ENOSPC
  // when ServicePrograms::kMax are. Call before listen.
  int add_program(const ServiceProgram& program);

  // One turn of the loop: waits at most `max_wait_ms` (-1: until something
  // happens) for events, handles them, serves the calls that wait (a
  // bounded number per connection), serves what arrives while the
  // gather_us hook asks it to wait, runs the end_of_turn hook, sends the
  // replies, and closes connections that failed, stalled inside a record
  // for too long, or are finished. 0, or the errno value of a failed wait
  // (EINTR is not a failure).
  int run_once(int max_wait_ms = -1);
  // Makes serve() return once `fd` is readable: the turn that sees it ends
  // as usual, nothing is read from fd. The caller keeps fd open while the
  // transport runs and closes it. 0, or epoll's errno value. Call after
  // listen succeeded.
  int stop_when_readable(int fd);
  // Calls ready(context) in every turn that finds `fd` readable, before the
  // turn's calls are served, so that another protocol (an HTTP endpoint,
  // say) shares the loop; ready must not block. The caller keeps fd open
  // while the transport runs and closes it. 0, or epoll's errno value (or
  // ENOMEM). Call after listen succeeded.
  int watch_readable(int fd, void (*ready)(void* context), void* context);
  // Runs turns until the descriptor given to stop_when_readable is readable
  // (0) or waiting fails (its errno value).
  int serve();

  size_t connection_count() const { return open_connections_; }
  // Memory the open connections' buffers hold, in bytes (walks them all;
  // with I/O threads, only while none of them runs a connection's turn).
  size_t buffered_bytes() const;
  // What the records of all connections count against their budget now.
  size_t record_bytes_charged() const { return record_budget_.used(); }

 private:
  void accept_connections(int listen_fd);
  // Makes the epoll set when there is none yet; 0 or errno.
  int ensure_epoll();
  // Adds a listening socket to listen_fds_ and to the epoll set; 0 or errno.
  int add_listener(int fd);
  // The listening socket whose epoll tag `tag` is, or -1.
  int listener_of(const void* tag) const;
  void handle_events(const epoll_event* events, int count);
  // With I/O threads: waits for events or handed connections, polling a
  // moment before it sleeps; `wait_us` as epoll's timeout (-1: none).
  int wait_for_handoffs(epoll_event* events, int64_t wait_us);
  // Takes the connections the I/O threads handed over: to serve, or closed.
  void take_handoffs();
  // Hands the connection back to its I/O thread at the end of the turn
  // (kReturn), or asks for its socket (kRelease) when it has been the only
  // connection served for a while.
  void give_back(Connection* connection);
  // Serves a connection an I/O thread released on the loop's own epoll set.
  void take_direct(Connection* connection);
  // Gives the connection the loop serves itself to an I/O thread: true,
  // or false while it is in the middle of a turn's work.
  bool hand_direct_to_thread();
  // Counts the turns in a row that served one connection alone.
  void note_turn_served();
  void accept_on_thread(std::unique_ptr<Connection> connection);
  // Waits for and serves further calls while the gather_us hook asks to.
  void gather();
  void serve_ready();
  void send_replies();
  void pause_accepting(int64_t now);
  void resume_accepting();
  void refresh(Connection* connection);
  void rearm_all();
  void close_connection(Connection* connection);
  void close_stalled(int64_t now);
  void free_closed();
  int wait_time(int max_wait_ms, int64_t now) const;
  // The watch an event's tag names, or null when the tag is not one.
  struct Watch {
    void (*ready)(void* context);
    void* context;
  };
  const Watch* watch_of(const void* tag) const;

  ServicePrograms programs_;
  TransportLimits limits_;
  TransportHooks hooks_;
  RecordBudget record_budget_;  // declared before connections_: it outlives them
  Admission admission_;
  // The listening sockets; an epoll event of one points at its element,
  // which a deque keeps in place as more are added.
  std::deque<int> listen_fds_;
  int local_fd_ = -1;  // the Unix socket's, also in listen_fds_
  std::string local_path_;
  dev_t local_device_ = 0;  // the socket file's, to tell it from one made later
  ino_t local_inode_ = 0;
  int epoll_fd_ = -1;
  uint16_t port_ = 0;
  bool accepting_ = true;
  bool stop_seen_ = false;
  int64_t accept_resume_at_ = -1;
  // Indexed by descriptor. A closed connection keeps its descriptor (and
  // slot) until the end of the turn, so events already fetched for it can
  // neither reach freed memory nor a new connection on a reused number.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> closed_;
  std::vector<Connection*> rearm_;  // whose epoll events may have to change
  std::vector<Connection*> replied_;  // whose replies of this turn wait to be sent
  std::vector<Connection*> holding_;  // whose held replies wait for a ticket of an earlier turn
  size_t open_connections_ = 0;
  MemoryReturn memory_return_;  // the heap given back after a burst of connections
  std::deque<Connection*> ready_;                       // complete calls, in arrival order
  std::set<std::pair<int64_t, Connection*>> assembling_;  // by deadline
  std::set<std::pair<int64_t, Connection*>> handshaking_;  // by deadline
  const TlsServerContext* tls_context_ = nullptr;
  bool tls_required_ = false;
  ReportRate refusal_lines_;  // lines about refused peers, all connections together
  std::vector<char> scratch_;
  std::vector<std::unique_ptr<Watch>> watches_;  // few: told apart by a walk
  // The I/O threads, and for each the connections it serves and those the
  // turn hands to it; what they hand over, and the eventfd that wakes the
  // loop for it. Declared last: the threads stop before anything they
  // reach goes.
  HandoffQueue from_io_;
  std::unique_ptr<HandoffWake> io_wake_;
  Connection* direct_ = nullptr;  // the connection the loop serves itself
  // The turns that served one connection alone, in a row, and which.
  uint64_t turn_ = 0;
  size_t served_connections_ = 0;
  Connection* served_last_ = nullptr;
  Connection* alone_ = nullptr;
  size_t alone_turns_ = 0;
  std::vector<size_t> io_load_;
  std::vector<HandoffBatch> to_io_;
  std::vector<std::unique_ptr<IoThread>> io_threads_;
};

// Milliseconds on the monotonic clock.
int64_t transport_now_ms();

}  // namespace kestrune

#endif
