#include "admin/backup_sessions.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kestrune/store.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "handles/handle_table.h"
#include "platform/clock.h"
#include "platform/home_lookup.h"
#include "platform/library.h"

namespace kestrune {
namespace {

// Large enough that the copy thread rarely waits between two chunk calls;
// the system may grant less, which costs only more wake-ups.
constexpr int kPipeBytes = 1 << 20;

struct Session {
  uint32_t id = 0;
  int read_fd = -1;   // the loop's end, non-blocking; -1 once ended
  int write_fd = -1;  // the copy thread's end; it closes it when done
  EnvCopy* copy = nullptr;
  std::thread worker;
  std::atomic<bool> stopped{false};  // set by the thread as its last act
  int result = 0;                    // the copy's status; read only after join
  uint64_t sent = 0;
  int64_t last_active = 0;
  std::vector<char> buffer;

  ~Session() {
    if (read_fd >= 0) ::close(read_fd);
    if (worker.joinable()) worker.join();
    env_copy_release(copy);
  }
};

using SessionPtr = std::unique_ptr<Session>;

std::vector<SessionPtr>& live() {
  static auto* sessions = new std::vector<SessionPtr>;  // never destroyed: threads may outlive exit
  return *sessions;
}
std::vector<SessionPtr>& retiring() {
  static auto* sessions = new std::vector<SessionPtr>;
  return *sessions;
}

uint32_t next_id() {
  // Starts somewhere unlikely to repeat across restarts, so a client that
  // outlived a server is told its session is unknown.
  static uint32_t next = static_cast<uint32_t>(::time(nullptr)) * 2654435761u ^ static_cast<uint32_t>(::getpid());
  do ++next;
  while (next == 0 || std::any_of(live().begin(), live().end(), [](const SessionPtr& s) { return s->id == next; }));
  return next;
}

int64_t now_seconds() {
  const int64_t now = clock_now();
  return now < 0 ? 0 : now;
}

// The copy thread: runs with every signal blocked (inherited from
// start_worker), so that termination signals stay with the loop and a
// write to a pipe whose reader went fails with EPIPE.
void copy_into_pipe(Session* s) {
  s->result = env_copy_write(s->copy, s->write_fd);
  ::close(s->write_fd);
  s->stopped.store(true, std::memory_order_release);
}

int start_worker(Session* s) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = 0;
  try {
    s->worker = std::thread(copy_into_pipe, s);
  } catch (const std::system_error& e) {
    rc = e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

// Ends a live session: closing the loop's end makes the copy fail with
// EPIPE at its next write, and the session waits among the retiring until
// its thread has stopped, so the loop never waits for it. Answers the live
// session after it.
std::vector<SessionPtr>::iterator retire(std::vector<SessionPtr>::iterator it) {
  SessionPtr s = std::move(*it);
  it = live().erase(it);
  if (s->read_fd >= 0) {
    ::close(s->read_fd);
    s->read_fd = -1;
  }
  std::vector<char>().swap(s->buffer);
  if (s->stopped.load(std::memory_order_acquire)) return it;  // freed here, joined at once
  try {
    retiring().push_back(std::move(s));  // backup_begin reserved the room
  } catch (const std::bad_alloc&) {
    // Without room to keep it, waiting for the thread is the only safe way.
  }
  return it;
}

std::vector<SessionPtr>::iterator find_live(uint32_t id) {
  return std::find_if(live().begin(), live().end(), [id](const SessionPtr& s) { return s->id == id; });
}

uint64_t data_file_bytes(const char* home_dir) {
  std::string path = home_dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += "data.mdb";
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A prepared copy of the home at home_dir, through an environment handle
// that is closed again at once: the copy keeps the home open itself.
int prepare_copy(const char* home_dir, EnvCopy** copy) {
  Environment* env = nullptr;
  int rc = library_env_create(&env, 0);
  if (rc != 0) return rc;
  env->set_errfile(nullptr);
  rc = env->open(home_dir, 0, 0);
  if (rc == 0) rc = env_copy_prepare(env, copy);
  (void)library_env_close(env, 0);
  return rc;
}

}  // namespace

int backup_begin(const char* home, uint32_t* session, uint64_t* data_bytes) {
  backup_sweep();
  const char* home_dir = lookup_home(home);
  if (home_dir == nullptr) return ERR_UNKNOWN_HOME;
  if (live().size() + retiring().size() >= kMaxBackups) return EBUSY;
  SessionPtr s(new (std::nothrow) Session);
  if (s == nullptr) return ENOMEM;
  try {
    live().reserve(live().size() + 1);
    retiring().reserve(retiring().size() + 1);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  s->read_fd = fds[0];
  s->write_fd = fds[1];
  (void)::fcntl(s->read_fd, F_SETFL, O_NONBLOCK);
  (void)::fcntl(s->write_fd, F_SETPIPE_SZ, kPipeBytes);
  int rc = prepare_copy(home_dir, &s->copy);
  if (rc == 0) rc = start_worker(s.get());
  if (rc != 0) {
    ::close(s->write_fd);
    return rc;
  }
  s->id = next_id();
  s->last_active = now_seconds();
  *session = s->id;
  *data_bytes = data_file_bytes(home_dir);
  live().push_back(std::move(s));
  return 0;
}

void backup_chunk(uint32_t session, uint64_t offset, uint32_t max_bytes, admin_backup_chunk_reply* reply) {
  *reply = admin_backup_chunk_reply{};
  reply->state = BACKUP_WAIT;
  auto it = find_live(session);
  if (it == live().end()) {
    reply->status = ERR_UNKNOWN_ID;
    return;
  }
  Session* s = it->get();
  s->last_active = now_seconds();
  if (offset != s->sent) {
    reply->status = EINVAL;
    return;
  }
  if (max_bytes == 0 || max_bytes > KESTRUNE_ADMIN_CHUNK_MAX) max_bytes = KESTRUNE_ADMIN_CHUNK_MAX;
  try {
    if (s->buffer.size() < max_bytes) s->buffer.resize(max_bytes);
  } catch (const std::bad_alloc&) {
    reply->status = ENOMEM;
    return;
  }
  size_t got = 0;
  bool at_end = false;
  int read_error = 0;
  while (got < max_bytes) {
    const ssize_t n = ::read(s->read_fd, s->buffer.data() + got, max_bytes - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      at_end = true;
      break;
    } else if (errno != EINTR) {
      if (errno != EAGAIN) read_error = errno;
      break;
    }
  }
  if (got > 0) {
    s->sent += got;
    reply->state = BACKUP_DATA;
    reply->data.data_len = static_cast<u_int>(got);
    reply->data.data_val = s->buffer.data();
    return;
  }
  if (read_error != 0) {
    reply->status = read_error;
    retire(it);
    return;
  }
  if (!at_end) return;
  // The thread closes its end as its last step but one, so this join is
  // over at once.
  s->worker.join();
  if (s->result == 0) {
    reply->state = BACKUP_DONE;
    reply->total = s->sent;
  } else {
    reply->status = s->result;
  }
  retire(it);
}

int backup_end(uint32_t session) {
  auto it = find_live(session);
  if (it == live().end()) return ERR_UNKNOWN_ID;
  retire(it);
  return 0;
}

void backup_sweep() {
  if (live().empty() && retiring().empty()) return;
  const int64_t now = now_seconds();
  for (auto it = live().begin(); it != live().end();) {
    if (now - (*it)->last_active >= kBackupIdleSeconds) {
      it = retire(it);
    } else {
      ++it;
    }
  }
  auto& old = retiring();
  old.erase(std::remove_if(old.begin(), old.end(),
                           [](const SessionPtr& s) { return s->stopped.load(std::memory_order_acquire); }),
            old.end());
}

int64_t backup_sweep_due() {
  int64_t due = -1;
  for (const SessionPtr& s : live()) {
    const int64_t at = s->last_active + kBackupIdleSeconds;
    if (due == -1 || at < due) due = at;
  }
  return due;
}

void backup_cancel_all(int wait_ms) {
  while (!live().empty()) retire(live().begin());
  timespec pause{0, 10'000'000};
  for (int waited = 0; !retiring().empty() && waited < wait_ms; waited += 10) {
    backup_sweep();
    if (!retiring().empty()) ::nanosleep(&pause, nullptr);
  }
  backup_sweep();
  // Whatever still runs is left to the exit; its session stays allocated.
  for (SessionPtr& s : retiring()) {
    if (s->worker.joinable()) s->worker.detach();
    (void)s.release();
  }
  retiring().clear();
}

unsigned backup_live_count() { return static_cast<unsigned>(live().size()); }
unsigned backup_retiring_count() { return static_cast<unsigned>(retiring().size()); }

}  // namespace kestrune
