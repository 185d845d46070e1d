// Recording stand-ins for the library's handles: each close, abort or commit
// appends a line to a shared log, so tests can check what reached the
// library and in which order. The fakes are owned by the test, not freed by
// the operations that would free a real handle.
#ifndef KESTRUNE_TESTS_UNIT_HANDLES_FAKES_H
#define KESTRUNE_TESTS_UNIT_HANDLES_FAKES_H

#include <kestrune/store.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrune::test {

struct CallLog {
  std::vector<std::string> calls;
};

class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment(CallLog* log, std::string name, int close_result = 0)
      : log_(log), name_(std::move(name)), close_result_(close_result) {}
  ~FakeEnvironment() override = default;
  int open(const char*, uint32_t, int) override { return 0; }
  int close(uint32_t flags) override {
    log_->calls.push_back("env close " + name_ + " flags " + std::to_string(flags));
    return close_result_;
  }
  int remove(const char*, uint32_t) override { return 0; }
  int set_cachesize(uint32_t, uint32_t, int) override { return 0; }
  int set_map_ceiling(uint64_t) override { return 0; }
  void set_errfile(std::FILE*) override {}
  void set_errpfx(const char*) override {}
  int set_verbose(uint32_t, int) override { return 0; }
  void err(int, const char*, ...) override {}
  int create_database(Database**, uint32_t) override { return 22; }
  int begin_transaction(Transaction*, Transaction**, uint32_t) override { return 22; }

 private:
  CallLog* log_;
  std::string name_;
  int close_result_;
};

class FakeTransaction final : public Transaction {
 public:
  FakeTransaction(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~FakeTransaction() override = default;
  int commit(uint32_t) override {
    log_->calls.push_back("txn commit " + name_);
    return 0;
  }
  int abort() override {
    log_->calls.push_back("txn abort " + name_);
    return 0;
  }

 private:
  CallLog* log_;
  std::string name_;
};

class FakeCursor final : public Cursor {
 public:
  FakeCursor(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~FakeCursor() override = default;
  int close() override {
    log_->calls.push_back("cursor close " + name_);
    return 0;
  }
  int count(uint32_t*, uint32_t) override { return 0; }
  int del(uint32_t) override { return 0; }
  int dup(Cursor**, uint32_t) override { return 22; }
  int get(Datum*, Datum*, uint32_t) override { return 0; }
  int put(Datum*, Datum*, uint32_t) override { return 0; }

 private:
  CallLog* log_;
  std::string name_;
};

}  // namespace kestrune::test

#endif
