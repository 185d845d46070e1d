// backup_take: one connection of its own to the administration program, a
// BACKUP_BEGIN, then BACKUP_CHUNK calls until the copy is done, the bytes
// going into a temporary file beside the target that is renamed into place
// once whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "admin_records.h"
#include "backup_file.h"
#include "file_ops.h"
#include "kestrune/backup.h"
#include "kestrune/replacement_file.h"
#include "kestrune/rpc_calls.h"

namespace kestrune {
namespace {

using detail::write_all;

// While the copy has nothing new, the next chunk call waits this long.
constexpr long kWaitNs = 2'000'000;

// Drops a typed XDR routine to the generic pointer the connection takes. The cast also drops type
// checking, so the caller must pair each codec with the struct it was made for.
template <class Codec>
xdrproc_t codec(Codec* c) {
  return reinterpret_cast<xdrproc_t>(c);
}

// Monotonic, so that setting the wall clock can neither trigger nor put off the no-progress limit
// in backup_take.
int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// Writes at a fixed place without moving the file offset, going on after short writes and EINTR.
// Returns 0 or the errno value.
int pwrite_all(int fd, const std::string& bytes, off_t at) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

// The server's side of one copy. begin() sets id_, chunk() clears it once there is nothing left to
// end, and the destructor sends BACKUP_END only while it is set, so an early return from
// backup_take still ends the copy. The connection is borrowed and must outlive the session.
class Session {
 public:
  Session(rpc::Connection* conn, uint32_t chunk_bytes) : conn_(conn), chunk_bytes_(chunk_bytes) {}
  ~Session() {
    if (id_ != 0) {
      // Tells the server at once rather than leaving it to its idle sweep.
      admin_backup_end_args args{id_};
      int status = 0;
      (void)conn_->call(KESTRUNE_ADMIN_BACKUP_END, codec(xdr_admin_backup_end_args), &args, codec(xdr_int), &status);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int begin(const char* home, uint64_t* data_bytes) {
    admin_backup_begin_args args{const_cast<char*>(home)};
    admin_backup_begin_reply reply{};
    const int rc = conn_->call(KESTRUNE_ADMIN_BACKUP_BEGIN, codec(xdr_admin_backup_begin_args), &args,
                               codec(xdr_admin_backup_begin_reply), &reply);
    // rc says whether the call got through; status below is the server's own answer. Either one
    // nonzero leaves id_ at 0 and *data_bytes unset.
    if (rc != 0) return rc;
    const int status = reply.status;
    if (status == 0) {
      id_ = reply.session;
      *data_bytes = reply.data_bytes;
    }
    conn_->free_reply(codec(xdr_admin_backup_begin_reply), &reply);
    return status;
  }

  // The next chunk into *reply (which the caller frees with free_chunk).
  int chunk(uint64_t offset, admin_backup_chunk_reply* reply) {
    admin_backup_chunk_args args{id_, offset, chunk_bytes_};
    *reply = admin_backup_chunk_reply{};
    const int rc = conn_->call(KESTRUNE_ADMIN_BACKUP_CHUNK, codec(xdr_admin_backup_chunk_args), &args,
                               codec(xdr_admin_backup_chunk_reply), reply);
    if (rc != 0) {
      // The connection is gone or in doubt: the server's idle sweep ends
      // the session instead of another call that could wait as long.
      *reply = admin_backup_chunk_reply{};
      id_ = 0;
      return rc;
    }
    // A failed or finished copy ends the session on the server's side.
    if (reply->status != 0 && reply->status != EINVAL) id_ = 0;
    if (reply->status == 0 && reply->state == BACKUP_DONE) id_ = 0;
    // 0 means only that a reply arrived: the caller must still look at reply->status, and free the
    // reply in either case.
    return 0;
  }
  void free_chunk(admin_backup_chunk_reply* reply) {
    conn_->free_reply(codec(xdr_admin_backup_chunk_reply), reply);
    *reply = admin_backup_chunk_reply{};
  }

 private:
  rpc::Connection* conn_;
  uint32_t chunk_bytes_;
  // 0 when the destructor has nothing to end.
  uint32_t id_ = 0;
};

void say(std::string* detail, const std::string& text) {
  if (detail != nullptr) *detail = text;
}

}  // namespace

int backup_take(const char* host, const char* home, const char* path, const BackupOptions& options,
                BackupHeader* header, std::string* detail) {
  RemoteOptions remote;
  remote.host = host;
  return backup_take(remote, home, path, options, header, detail);
}

int backup_take(const RemoteOptions& remote, const char* home, const char* path, const BackupOptions& options,
                BackupHeader* header, std::string* detail) {
  if (home == nullptr || path == nullptr || *path == '\0') return EINVAL;
  if (std::strlen(home) > detail::kBackupNameMax) return EINVAL;
  RemoteOptions reach = remote;
  // The first nonzero value wins: options.timeout_ms, then the remote's own, then the default.
  // With 0 in options and 5000 in remote, both the calls and the no-progress limit below use 5000
  // ms.
  if (options.timeout_ms != 0) reach.call_timeout_ms = options.timeout_ms;
  if (reach.call_timeout_ms == 0) reach.call_timeout_ms = KDB_CLIENT_DEFAULT_TIMEOUT_MS;
  const uint32_t timeout_ms = reach.call_timeout_ms;
  try {
    int rc = 0;
    std::unique_ptr<rpc::Connection> conn =
        rpc::Connection::open(reach, KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, &rc);
    if (conn == nullptr) {
      // Same preference as Connection::open: a non-empty socket path is what was tried, even if a
      // host is given too.
      const char* where = reach.socket_path != nullptr && *reach.socket_path != '\0' ? reach.socket_path
                          : reach.host != nullptr && *reach.host != '\0'             ? reach.host
                                                                                      : "localhost";
      say(detail, std::string(where) + ": " +
                      (rc == KDB_CLIENT_NOSERVER ? noserver_reason_text(last_noserver_reason()) : client_strerror(rc)));
      return rc;
    }
    uint32_t chunk_bytes = options.chunk_bytes != 0 ? options.chunk_bytes : KDB_BACKUP_DEFAULT_CHUNK_BYTES;
    // A larger request is lowered to the maximum rather than refused.
    if (chunk_bytes > KESTRUNE_ADMIN_CHUNK_MAX) chunk_bytes = KESTRUNE_ADMIN_CHUNK_MAX;
    Session session(conn.get(), chunk_bytes);
    const std::string target = path;
    // A backup is as private as the home it copies.
    ReplacementFile file;
    rc = file.create(target, S_IRUSR | S_IWUSR);
    if (rc != 0) {
      say(detail, "cannot create a file beside " + target + ": " + std::strerror(rc));
      return rc;
    }
    BackupHeader h;
    h.version = KDB_BACKUP_FORMAT_VERSION;
    h.home = home;
    h.created_at = static_cast<int64_t>(::time(nullptr));
    // The header comes first in the file, but its payload length and CRC are known only at the
    // end. Zeros hold its place: the fixed part plus one byte for each byte of the name, so a
    // 9-byte home takes 9 more. h.home must not change after this, or the final header would no
    // longer fit the gap exactly.
    const std::string placeholder(KDB_BACKUP_HEADER_FIXED_BYTES + h.home.size(), '\0');
    if ((rc = write_all(file.fd(), placeholder.data(), placeholder.size())) != 0) {
      say(detail, "cannot write " + target + ": " + std::strerror(rc));
      return rc;
    }
    // Serves the progress callback only; completeness is judged by the total in the final reply.
    uint64_t expected = 0;
    if ((rc = session.begin(home, &expected)) != 0) {
      say(detail, std::string("the server refused to begin: ") + client_strerror(rc));
      return rc;
    }
    // Both the offset to ask for next and, at the end, the payload length.
    uint64_t received = 0;
    uint32_t crc = 0;
    int64_t last_progress = now_ms();
    for (;;) {
      admin_backup_chunk_reply reply{};
      if ((rc = session.chunk(received, &reply)) != 0) {
        say(detail, std::string("the backup stopped after ") + std::to_string(received) + " bytes: " +
                        client_strerror(rc));
        return rc;
      }
      // Copied out because free_chunk clears the reply, and the checks below run after it.
      const int status = reply.status;
      const admin_backup_state state = reply.state;
      const uint64_t total = reply.total;
      if (status == 0 && state == BACKUP_DATA) {
        // Carried from chunk to chunk, so the sum does not depend on chunk size; restore
        // recomputes it over pieces of its own size.
        crc = backup_crc32c(crc, reply.data.data_val, reply.data.data_len);
        // A write error waits in rc until the reply is freed.
        rc = write_all(file.fd(), reply.data.data_val, reply.data.data_len);
        received += reply.data.data_len;
      }
      session.free_chunk(&reply);
      if (status != 0) {
        say(detail, std::string("the server's copy failed after ") + std::to_string(received) + " bytes: " +
                        client_strerror(status));
        return status;
      }
      if (rc != 0) {
        say(detail, "cannot write " + target + ": " + std::strerror(rc));
        return rc;
      }
      if (state == BACKUP_DONE) {
        if (total != received) {
          say(detail, "the server counted " + std::to_string(total) + " bytes, " + std::to_string(received) +
                          " arrived");
          return KDB_CLIENT_PROTOCOL;
        }
        break;
      }
      if (state == BACKUP_DATA) {
        last_progress = now_ms();
        if (options.progress != nullptr) {
          // A nonzero result from the callback cancels the backup and becomes the return value,
          // with *detail left alone.
          if ((rc = options.progress(received, expected, options.progress_arg)) != 0) return rc;
        }
        continue;
      }
      // Reached only when a reply brought neither data nor the end. Each data chunk restarts the
      // count, so a long copy may take far more than timeout_ms in total.
      if (now_ms() - last_progress > static_cast<int64_t>(timeout_ms)) {
        say(detail, "the server's copy made no progress for " + std::to_string(timeout_ms) + " ms");
        return KDB_CLIENT_TIMEDOUT;
      }
      // Called with unchanged counts too, so that the caller can cancel during a stall.
      if (options.progress != nullptr && (rc = options.progress(received, expected, options.progress_arg)) != 0) {
        return rc;
      }
      // A signal may cut the pause short; that only brings the next call forward.
      timespec pause{0, kWaitNs};
      ::nanosleep(&pause, nullptr);
    }
    h.payload_bytes = received;
    h.payload_crc = crc;
    // The real header replaces the zeros only now, and install() runs only if that write
    // succeeded, so a file with a blank header is not put in place.
    if ((rc = pwrite_all(file.fd(), detail::encode_backup_header(h), 0)) != 0 || (rc = file.install()) != 0) {
      say(detail, "cannot write " + target + ": " + std::strerror(rc));
      return rc;
    }
    // Set on success only, and last, since the move empties h.
    if (header != nullptr) *header = std::move(h);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace kestrune
