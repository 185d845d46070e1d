// The Python classes, one file each, and how their calls run.
#ifndef KESTRUNE_PYTHON_BINDINGS_H
#define KESTRUNE_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "handles.h"

namespace kestrune::python {

void bind_environment(pybind11::module_& m);
void bind_database(pybind11::module_& m);
void bind_transaction(pybind11::module_& m);
void bind_cursor(pybind11::module_& m);
void bind_constants(pybind11::module_& m);
// Database.get_many and Database.put_many, on the Database class.
void bind_batches(pybind11::class_<DbHandle, std::shared_ptr<DbHandle>>& cls);

// Runs call (which answers a status and touches no Python object) with the
// GIL released, so other threads run while it waits on the disk or the
// network, and under the session's mutex, so the handles stay
// single-threaded. The GIL is dropped before the mutex is taken and taken
// back after it is dropped: no thread ever holds the mutex while it waits
// for the GIL.
template <class Call>
int locked(Session& session, Call&& call) {
  pybind11::gil_scoped_release nogil;
  std::lock_guard lock(session.mutex);
  return call();
}

// Raises EINVAL for a transaction argument of another environment, as the
// library would: its pointer is guarded by another session's mutex.
void check_txn_env(const std::shared_ptr<TxnHandle>& txn, const std::shared_ptr<EnvHandle>& env);
// Under the mutex: the library's transaction for the argument (null for
// None); false when the transaction has ended.
inline bool resolve_txn(const std::shared_ptr<TxnHandle>& txn, Transaction** out) {
  *out = txn ? txn->txn : nullptr;
  return !txn || *out != nullptr;
}

// Environment::begin_transaction, nested in parent when it is not null.
std::shared_ptr<TxnHandle> begin_transaction(const std::shared_ptr<EnvHandle>& env,
                                             const std::shared_ptr<TxnHandle>& parent, uint32_t flags);

// A statistics block as a dict of its counters, named as in store.h.
pybind11::dict stat_dict(int type, const void* block);

}  // namespace kestrune::python

#endif  // KESTRUNE_PYTHON_BINDINGS_H
