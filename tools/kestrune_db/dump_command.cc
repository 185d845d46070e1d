#include "dump_command.h"

#include <fcntl.h>
#include <kestrune/batch.h>
#include <kestrune/client.h>
#include <kestrune/replacement_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_support.h"
#include "dump_format.h"
#include "interrupt.h"
#include "progress.h"

namespace kestrune::tools {
namespace {

// Where the dump's bytes go: standard output, a file written in place, or
// a file replaced whole.
class DumpTarget {
 public:
  DumpTarget() = default;
  DumpTarget(const DumpTarget&) = delete;
  DumpTarget& operator=(const DumpTarget&) = delete;
  ~DumpTarget() {
    if (owned_ && stream_ != nullptr) std::fclose(stream_);
  }

  // The operand's file ("" or "-": out). 0, or the errno value with
  // *error saying what could not be done.
  int open(const std::string& operand, std::FILE* out, std::string* error) {
    if (operand.empty() || operand == "-") {
      stream_ = out;
      return 0;
    }
    path_ = operand;
    struct stat st{};
    if (::stat(operand.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed(quoted(operand), error);
      // The new file gets what fopen would have given it.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      return replace(operand, 0666 & ~mask, error);
    }
    if (!S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return failed(quoted(operand), error);
      }
      // A pipe or a device cannot be replaced: it is written as it is.
      stream_ = std::fopen(operand.c_str(), "w");
      if (stream_ == nullptr) return failed(quoted(operand), error);
      owned_ = true;
      return 0;
    }
    // An existing dump is replaced only where it could have been
    // overwritten, and keeps its permissions. Through a symbolic link the
    // file it names is replaced, not the link.
    if (::access(operand.c_str(), W_OK) != 0) return failed(quoted(operand), error);
    existed_ = true;
    std::string target = operand;
    struct stat link{};
    if (::lstat(operand.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(operand.c_str(), nullptr), &std::free);
      if (real == nullptr) return failed(quoted(operand), error);
      target = real.get();
    }
    return replace(target, st.st_mode & 07777, error);
  }

  std::FILE* stream() const { return stream_; }
  // Whether a dump cut short leaves the old file as it was.
  bool replaces() const { return replacement_ != nullptr; }

  // What a dump that did not complete left: "" for standard output.
  std::string left_as_it_was() const {
    if (path_.empty()) return "";
    if (!replaces()) return "; " + quoted(path_) + " holds a partial dump, without its END line";
    return "; " + quoted(path_) + (existed_ ? " is unchanged" : " was not written");
  }

  // Writes out what is buffered and, for a replaced file, puts it in place.
  // 0 or the errno value.
  int finish() {
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) return errno != 0 ? errno : EIO;
    if (!owned_) return 0;
    owned_ = false;
    if (std::fclose(stream_) != 0) {
      stream_ = nullptr;
      return errno;
    }
    stream_ = nullptr;
    return replacement_ != nullptr ? replacement_->install() : 0;
  }

 private:
  int failed(const std::string& what, std::string* error) {
    const int e = errno;
    *error = what + ": " + std::strerror(e);
    return e;
  }

  int replace(const std::string& target, mode_t mode, std::string* error) {
    replacement_ = std::make_unique<ReplacementFile>();
    int rc = replacement_->create(target, mode);
    if (rc != 0) {
      replacement_.reset();
      *error = "cannot create a file beside " + quoted(path_) + ": " + std::strerror(rc);
      return rc;
    }
    // The stream has a descriptor of its own, so that closing it leaves the
    // replacement's for its flush to disk.
    const int fd = ::fcntl(replacement_->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || (stream_ = ::fdopen(fd, "w")) == nullptr) {
      rc = errno;
      if (fd >= 0) ::close(fd);
      replacement_.reset();
      *error = "cannot create a file beside " + quoted(path_) + ": " + std::strerror(rc);
      return rc;
    }
    owned_ = true;
    return 0;
  }

  std::string path_;  // the operand; empty for standard output
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  bool existed_ = false;
  std::unique_ptr<ReplacementFile> replacement_;
};

}  // namespace

size_t next_step_round(size_t last) {
  if (last < 2) return 2;
  return last >= kMaxStepRound / 2 ? kMaxStepRound : last * 2;
}

int run_dump(const Options& o, Session& s, std::FILE* out, std::FILE* err, bool progress_enabled) {
  int rc = s.open_db(o, Access::kRead);
  if (rc != 0) {
    std::string what = "cannot open database " + quoted(o.db);
    if (!o.subdb.empty()) what += " (sub-database " + quoted(o.subdb) + ")";
    return fail_code(err, Command::kDump, what, rc);
  }
  DumpHeader header;
  header.type = s.db()->get_type();
  header.db_flags = s.db()->db_flags;
  rc = fixed_length_of(s.db(), &header.re_len, &header.re_pad);
  if (rc != 0) return fail_code(err, Command::kDump, "cannot read the record length", rc);
  // Caught from before the file is made, so that a signal never leaves a
  // temporary file behind.
  InterruptCatcher catcher;
  DumpTarget target;
  std::string error;
  if (target.open(o.args.empty() ? std::string() : o.args[0], out, &error) != 0) {
    return fail(err, Command::kDump, error);
  }
  std::FILE* to = target.stream();
  bool record_numbers = is_record_number_type(header.type);
  std::string head = format_header(header);
  bool written = std::fwrite(head.data(), 1, head.size(), to) == head.size();
  int write_errno = written ? 0 : errno;

  Cursor* c = nullptr;
  rc = s.db()->cursor(nullptr, &c, 0);
  if (rc != 0) {
    return fail(err, Command::kDump,
                std::string("cannot open a cursor: ") + client_strerror(rc) + target.left_as_it_was());
  }
  Progress progress(err, progress_enabled, "dump");
  // The bar's total is the count when the dump begins; a count that cannot
  // be read leaves a running count instead.
  uint64_t total = 0;
  if (progress_enabled && records_of(s.db(), &total) == 0) progress.set_total(total);
  uint64_t records = 0;
  // Steps go to a server in rounds, back to back; the cursor is closed
  // once a round runs off the end, so the steps sent past it do no harm.
  std::vector<BatchRecord> round;
  for (size_t size = next_step_round(0); rc == 0 && written && interrupted() == 0; size = next_step_round(size)) {
    round.assign(size, BatchRecord{});
    for (BatchRecord& r : round) r.key.flags = r.data.flags = KDB_DBT_MALLOC;
    size_t got = 0;
    rc = cursor_get_many(c, round.data(), round.size(), KDB_NEXT, &got);
    for (size_t i = 0; i < got; ++i) {
      const Datum& k = round[i].key;
      const Datum& d = round[i].data;
      if (written) {
        std::string line = format_record(std::string(static_cast<const char*>(k.data), k.size),
                                         std::string(static_cast<const char*>(d.data), d.size), record_numbers);
        written = std::fwrite(line.data(), 1, line.size(), to) == line.size();
        if (written) ++records;
        else write_errno = errno;
      }
      std::free(k.data);
      std::free(d.data);
    }
    progress.update(records, records);
  }
  c->close();
  progress.finish(records, records);
  if (interrupted() != 0) {
    fail(err, Command::kDump, "interrupted after " + std::to_string(records) + " records" + target.left_as_it_was());
    return interrupted_status(interrupted());
  }
  if (!written) {
    return fail(err, Command::kDump, std::string("write error: ") + std::strerror(write_errno) + target.left_as_it_was());
  }
  if (rc != KDB_NOTFOUND) {
    return fail(err, Command::kDump,
                "after " + std::to_string(records) + " records: " + client_strerror(rc) + target.left_as_it_was());
  }
  // The END line goes out only after the last record did, so a dump cut
  // short by an error is never mistaken for a whole one.
  if (std::fputs(kDumpEnd, to) == EOF) {
    return fail(err, Command::kDump, std::string("write error: ") + std::strerror(errno) + target.left_as_it_was());
  }
  if (int e = target.finish(); e != 0) {
    return fail(err, Command::kDump, std::string("write error: ") + std::strerror(e) + target.left_as_it_was());
  }
  return kExitOk;
}

}  // namespace kestrune::tools
