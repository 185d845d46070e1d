// One I/O thread of the transport (RpcTransport::use_io_threads): it serves
// the sockets of the connections the executing thread gives it, in an
// epoll set of its own. It reads and assembles their records under the
// transport's limits, runs their TLS handshakes and sessions, and closes
// those that stall inside a record or a handshake; a connection with a
// complete call to serve goes to the executing thread (kServe), which
// serves its calls and gives it back (kReturn) with the replies of the
// turn queued, and this thread sends them. A connection that must close
// leaves the epoll set and goes to the executing thread (kClosed), which
// frees it. Nothing here waits for the executing thread.
#ifndef KESTRUNE_TRANSPORT_IO_THREAD_H
#define KESTRUNE_TRANSPORT_IO_THREAD_H

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "transport/connection.h"
#include "transport/io_handoff.h"
#include "transport/transport_limits.h"

namespace kestrune {

class IoThread {
 public:
  // `limits` bound what its connections hold; connections ready to serve or
  // closed go to `to_exec`, whose thread `exec_wake` wakes. All three must
  // outlive the thread.
  IoThread(const TransportLimits& limits, HandoffQueue* to_exec, HandoffWake* exec_wake);
  // Stops the thread and waits for it. The connections stay the caller's.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Makes the epoll set and starts the thread: 0, or the errno value of
  // the step that failed (no thread runs then).
  int start();
  // Where the executing thread puts connections for this thread
  // (kAdopt: a new one; kReturn: one it served; kRelease: one it served,
  // whose socket it takes over once the replies are sent, unless more calls
  // came meanwhile); poke() then.
  HandoffQueue* inbox() { return &inbox_; }
  void poke() { wake_.poke(); }

 private:
  void run();
  // Waits for events at most until the next deadline, spinning a moment
  // first; the count of events, 0 when the inbox has connections.
  int wait(epoll_event* events, int max_events);
  void take_inbox();
  void adopt(Connection* connection);
  // Reads, writes or handshakes as `events` and the connection's state
  // allow, then hands it on, closes it, or sets its deadlines.
  void step(Connection* connection, uint32_t events);
  void settle(Connection* connection);
  void close_here(Connection* connection);
  void release(Connection* connection);
  void close_stalled(int64_t now);
  void forget_deadlines(Connection* connection);
  void read_on();

  const TransportLimits& limits_;
  HandoffQueue* to_exec_;
  HandoffWake* exec_wake_;
  HandoffQueue inbox_;
  HandoffWake wake_;
  HandoffBatch outgoing_;  // for to_exec_, put once per pass
  int epoll_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::set<std::pair<int64_t, Connection*>> assembling_;   // by deadline
  std::set<std::pair<int64_t, Connection*>> handshaking_;  // by deadline
  std::vector<char> scratch_;
  // Those that stopped reading at their share of a pass with input left:
  // no new edge will tell of it, so the next pass reads on.
  std::vector<Connection*> read_on_;
  std::vector<Connection*> reading_;  // read_on_ of the pass before
};

}  // namespace kestrune

#endif
