// kestrune.Transaction: committed when its with block ends normally,
// aborted when the block raises.
#include "bindings.h"
#include "errors.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

using Txn = std::shared_ptr<TxnHandle>;

// Commit and abort free the transaction and its nested ones whatever the
// result.
int commit(TxnHandle& self, uint32_t flags) {
  return locked(*self.env->session, [&] {
    if (self.txn == nullptr) return kHandleClosed;
    Transaction* txn = self.txn;
    self.forget();
    return txn->commit(flags);
  });
}

int abort(TxnHandle& self) {
  return locked(*self.env->session, [&] {
    if (self.txn == nullptr) return kHandleClosed;
    Transaction* txn = self.txn;
    self.forget();
    return txn->abort();
  });
}

}  // namespace

void bind_transaction(py::module_& m) {
  py::class_<TxnHandle, Txn> cls(m, "Transaction", "A transaction, made by Environment.begin or Transaction.begin.");
  cls.def(
      "commit", [](const Txn& self, uint32_t flags) { check(commit(*self, flags)); }, py::arg("flags") = 0,
      "Commits (a nested transaction: into its parent); any failure aborts it.");
  cls.def("abort", [](const Txn& self) { check(abort(*self)); });
  cls.def(
      "begin", [](const Txn& self, uint32_t flags) { return begin_transaction(self->env, self, flags); },
      py::arg("flags") = 0, "A transaction nested in this one.");
  cls.def_property_readonly("active", [](const Txn& self) {
    return locked(*self->env->session, [&] { return self->txn == nullptr ? 0 : 1; }) != 0;
  });
  cls.def_property_readonly("parent", [](const Txn& self) { return self->parent; });
  cls.def("__enter__", [](const Txn& self) { return self; });
  cls.def("__exit__", [](const Txn& self, py::handle type, py::handle, py::handle) {
    if (type.is_none()) {
      int rc = commit(*self, 0);
      // Already ended inside the block: nothing left to do.
      if (rc != kHandleClosed) check(rc);
    } else {
      abort(*self);  // the block's exception is what the caller needs to see
    }
    return false;
  });
}

}  // namespace kestrune::python
