// A history file written by many threads: one line per event, in the order
// the events happened, each stamped with the monotonic clock (shared by
// every process of the machine, so that the histories of several client
// hosts merge in real-time order).
#ifndef KESTRUNE_TESTS_REPLICATION_HISTORY_WRITER_H
#define KESTRUNE_TESTS_REPLICATION_HISTORY_WRITER_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kestrune::test {

class HistoryWriter {
 public:
  ~HistoryWriter() { (void)close(); }
  // Creates the file at path for a history of `model`. False when it
  // cannot be.
  bool open(const std::string& path, const std::string& model);
  // Records that `process` invoked `op`; answers the event's id.
  uint64_t invoke(int process, const std::string& op);
  // Records the completion of invocation `id`: outcome "ok", "fail" or
  // "info", with the op as it completed (a read with what it saw).
  void complete(uint64_t id, int process, const char* outcome, const std::string& op);
  // Flushes and closes: false when anything could not be written.
  bool close();

 private:
  void line(int process, const char* type, const std::string& op);
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  uint64_t next_id_ = 1;
};

}  // namespace kestrune::test

#endif
