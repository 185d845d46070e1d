// Database.get_many and Database.put_many: many records a call, which a
// remote handle sends back to back without waiting for each reply.
#include <kestrune/batch.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "errors.h"
#include "records.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

using Db = std::shared_ptr<DbHandle>;
using Txn = std::shared_ptr<TxnHandle>;

bool missing(int rc) { return rc == KDB_NOTFOUND || rc == KDB_KEYEMPTY; }

Datum input_datum(std::string& bytes) {
  Datum d{};
  d.data = bytes.data();
  d.size = static_cast<uint32_t>(bytes.size());
  return d;
}

// The records of one batch over copies of their inputs (taken with the GIL,
// since the batch runs without it), and the results the library allocated
// (KDB_DBT_MALLOC), freed with it. The inputs are all copied before the
// first record points into them and never move after.
class Batch {
 public:
  explicit Batch(std::vector<std::string> inputs) : inputs_(std::move(inputs)) {}
  ~Batch() {
    for (BatchRecord& r : records) {
      if ((r.data.flags & KDB_DBT_MALLOC) != 0) std::free(r.data.data);
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  std::string& input(size_t i) { return inputs_[i]; }

  std::vector<BatchRecord> records;

 private:
  std::vector<std::string> inputs_;
};

// Runs batch (get_many or put_many) on the records under the session's
// mutex without the GIL.
int run(const Db& self, const Txn& txn, Batch& batch, uint32_t flags,
        int (*many)(Database*, Transaction*, BatchRecord*, size_t, uint32_t)) {
  check_txn_env(txn, self->env);
  return locked(*self->env->session, [&] {
    Transaction* t;
    if (self->db == nullptr || !resolve_txn(txn, &t)) return kHandleClosed;
    return many(self->db, t, batch.records.data(), batch.records.size(), flags);
  });
}

// What every record of a batch answered, and which failed first.
struct Outcome {
  py::list results;   // a get's data (None where it has none), None for a put
  py::list statuses;  // every record's status
  size_t first = 0;   // the first failure (missing keys aside), or n
  int first_status = 0;
};

Outcome outcome(const Batch& batch, bool gets) {
  size_t n = batch.records.size();
  Outcome out{py::list(n), py::list(n), n, 0};
  for (size_t i = 0; i < n; ++i) {
    const BatchRecord& r = batch.records[i];
    out.results[i] = gets && r.status == 0 ? py::object(output_bytes(r.data)) : py::object(py::none());
    out.statuses[i] = r.status;
    if (r.status != 0 && !(gets && missing(r.status)) && out.first == n) {
      out.first = i;
      out.first_status = r.status;
    }
  }
  return out;
}

Outcome get_run(const Db& self, const py::iterable& keys, const Txn& txn, uint32_t flags) {
  // A get_many answers data only: operations that take data in
  // (KDB_GET_BOTH) or hand a key back (KDB_CONSUME) are single gets.
  if ((flags & KDB_OPMASK) != 0) raise_status(EINVAL);
  std::vector<std::string> inputs;
  for (py::handle key : keys) inputs.push_back(input_key(key, self->numbered));
  size_t n = inputs.size();
  Batch batch(std::move(inputs));
  batch.records.resize(n);
  for (size_t i = 0; i < n; ++i) {
    batch.records[i].key = input_datum(batch.input(i));
    batch.records[i].data.flags = KDB_DBT_MALLOC;
  }
  int rc = run(self, txn, batch, flags, &kestrune::get_many);
  if (rc == kHandleClosed || (rc != 0 && n == 0)) raise_status(rc);
  return outcome(batch, true);
}

Outcome put_run(const Db& self, const py::handle& pairs, const Txn& txn, uint32_t flags) {
  py::iterable items =
      py::isinstance<py::dict>(pairs) ? pairs.attr("items")() : py::reinterpret_borrow<py::iterable>(pairs);
  std::vector<std::string> inputs;
  for (py::handle pair : items) {
    if (!py::isinstance<py::sequence>(pair) || py::len(pair) != 2) {
      throw py::type_error("put_many takes (key, data) pairs");
    }
    py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
    inputs.push_back(input_key(kv[0], self->numbered));
    inputs.push_back(input_bytes(kv[1]));
  }
  size_t n = inputs.size() / 2;
  Batch batch(std::move(inputs));
  batch.records.resize(n);
  for (size_t i = 0; i < n; ++i) {
    batch.records[i].key = input_datum(batch.input(2 * i));
    batch.records[i].data = input_datum(batch.input(2 * i + 1));
  }
  int rc = run(self, txn, batch, flags, &kestrune::put_many);
  // EINVAL with no record run (KDB_APPEND) or a closed handle: no item failed.
  if (rc == kHandleClosed || (rc != 0 && (n == 0 || (flags & KDB_OPMASK) == KDB_APPEND))) raise_status(rc);
  return outcome(batch, false);
}

py::list get_many(const Db& self, const py::iterable& keys, const Txn& txn, uint32_t flags) {
  Outcome out = get_run(self, keys, txn, flags);
  if (out.first != out.results.size()) raise_item_status(out.first_status, out.first, out.statuses, out.results);
  return out.results;
}

void put_many(const Db& self, const py::handle& pairs, const Txn& txn, uint32_t flags) {
  Outcome out = put_run(self, pairs, txn, flags);
  if (out.first != out.results.size()) raise_item_status(out.first_status, out.first, out.statuses, out.results);
}

}  // namespace

void bind_batches(py::class_<DbHandle, std::shared_ptr<DbHandle>>& cls) {
  cls.def("get_many", &get_many, py::arg("keys"), py::arg("txn") = nullptr, py::arg("flags") = 0,
          "The data of each key, in order: a list with None for a key that has none\n"
          "(KDB_NOTFOUND, KDB_KEYEMPTY). On a remote database the gets go to the server\n"
          "back to back, without waiting for each reply. flags: 0 or KDB_RMW (any other\n"
          "operation raises Error, EINVAL). Every key runs; any other failure raises Error\n"
          "for the first key that failed, with index set to its place in keys, statuses\n"
          "to every key's status and results to the list it would have answered.");
  cls.def("put_many", &put_many, py::arg("pairs"), py::arg("txn") = nullptr, py::arg("flags") = 0,
          "Stores each (key, data) of pairs (an iterable of pairs, or a dict), in order,\n"
          "as put would one by one; on a remote database the puts go to the server back to\n"
          "back. Every pair runs, even after one fails: then Error is raised for the first\n"
          "failure, with index set to its place in pairs and statuses to every pair's status\n"
          "(0 where it was stored). In a transaction, abort it to take back the rest.\n"
          "flags: as put's (KDB_NOOVERWRITE, ...); KDB_APPEND raises Error (EINVAL): append\n"
          "records one by one.");
  // For Batch (kestrune/_batch.py): (results, statuses) of every record
  // instead of an Error for a failed one.
  cls.def(
      "_get_many_statuses",
      [](const Db& self, const py::iterable& keys, const Txn& txn, uint32_t flags) {
        Outcome out = get_run(self, keys, txn, flags);
        return py::make_tuple(out.results, out.statuses);
      },
      py::arg("keys"), py::arg("txn") = nullptr, py::arg("flags") = 0);
  cls.def(
      "_put_many_statuses",
      [](const Db& self, const py::handle& pairs, const Txn& txn, uint32_t flags) {
        Outcome out = put_run(self, pairs, txn, flags);
        return py::make_tuple(out.results, out.statuses);
      },
      py::arg("pairs"), py::arg("txn") = nullptr, py::arg("flags") = 0);
}

}  // namespace kestrune::python
