// Database.get, Database.put and a cursor's next item as plain CPython
// methods, in place of their pybind11 definitions: the dispatcher costs more
// than the store does for a small record (matching keyword arguments alone
// takes longer than a get). Each handles the common forms itself (bytes
// keys and data, no flags, txn None or a Transaction, on an embedded
// environment) and hands every other call, untouched, to the pybind11
// definition it replaces, so the two never differ in what they accept or
// how they fail.
//
// Reads, and writes inside a transaction, of an embedded environment keep
// the GIL: they touch memory only, and giving the GIL up and taking it back
// would cost more than the call. A write without a transaction commits and
// may wait for the disk, so it releases the GIL as every other call does.
// Results are copied out of the store's own memory (Datum flags 0) before
// the session's mutex is let go, which is what keeps that memory valid.
// When another thread holds the mutex, the call goes the general way, which
// waits for it without the GIL.
#include <kestrune/store.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "bindings.h"
#include "errors.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

// A replaced method: its pybind11 definition, kept for the calls the fast
// form does not take, and the definition the type now has.
struct Replaced {
  PyObject* fallback = nullptr;  // never released: lives as long as the module
  std::string doc;
  PyMethodDef def{};
};

Replaced get_method;
Replaced put_method;
Replaced next_method;
PyTypeObject* database_type = nullptr;
PyTypeObject* transaction_type = nullptr;
PyTypeObject* cursor_type = nullptr;
// Interned argument names, compared by identity first.
PyObject* name_key = nullptr;
PyObject* name_default = nullptr;
PyObject* name_txn = nullptr;
PyObject* name_flags = nullptr;
PyObject* name_data = nullptr;
PyObject* name_partial = nullptr;

// The C++ object of a Python object of exactly type; null for anything else
// (a subclass, another type), which the fallback then takes.
template <class T>
T* native(PyObject* obj, PyTypeObject* type) {
  if (Py_TYPE(obj) != type) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  return static_cast<T*>(inst->get_value_and_holder().value_ptr());
}

// The call as it came, with self in front, to the pybind11 definition.
PyObject* hand_over(const Replaced& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  std::vector<PyObject*> all;
  all.reserve(static_cast<size_t>(total) + 1);
  all.push_back(self);
  all.insert(all.end(), args, args + total);
  return PyObject_Vectorcall(method.fallback, all.data(), static_cast<size_t>(nargs) + 1, kwnames);
}

// Puts the arguments of a vectorcall in the slots of names, positionals
// first; false for too many, an unknown name or one given twice (the
// fallback then raises the right TypeError).
template <size_t N>
bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const std::array<PyObject*, N>& names,
           std::array<PyObject*, N>& out) {
  out.fill(nullptr);
  if (nargs > static_cast<Py_ssize_t>(N)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];
  if (kwnames == nullptr) return true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, i);
    size_t slot = N;
    for (size_t j = 0; j < N && slot == N; ++j) {
      if (kw == names[j]) slot = j;
    }
    for (size_t j = 0; j < N && slot == N; ++j) {
      if (PyUnicode_Compare(kw, names[j]) == 0) slot = j;
    }
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    if (slot == N || out[slot] != nullptr) return false;
    out[slot] = args[nargs + i];
  }
  return true;
}

bool absent(PyObject* arg) { return arg == nullptr || arg == Py_None; }

// The transaction argument: true with *out null for none, or with the
// handle; false for anything the fallback should see.
bool transaction_arg(PyObject* arg, TxnHandle** out) {
  *out = nullptr;
  if (absent(arg)) return true;
  *out = native<TxnHandle>(arg, transaction_type);
  return *out != nullptr;
}

// A flags argument the fast forms take: none or 0.
bool no_flags(PyObject* arg) {
  if (arg == nullptr) return true;
  if (!PyLong_CheckExact(arg)) return false;
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(arg, &overflow);
  return overflow == 0 && value == 0;
}

// A bytes object small enough for a Datum, as one (the store only reads it).
bool bytes_arg(PyObject* arg, Datum* out) {
  if (arg == nullptr || !PyBytes_CheckExact(arg) || PyBytes_GET_SIZE(arg) > UINT32_MAX) return false;
  *out = Datum{};
  out->data = PyBytes_AS_STRING(arg);
  out->size = static_cast<uint32_t>(PyBytes_GET_SIZE(arg));
  return true;
}

// The status as the Python exception for it, for a caller that answers null.
PyObject* raised(int status) {
  try {
    raise_status(status);
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return nullptr;
}

// Under the session's mutex with the txn argument's library transaction;
// kHandleClosed when it or the database has been freed.
int resolve(const DbHandle& db, TxnHandle* txn, Transaction** out) {
  *out = txn != nullptr ? txn->txn : nullptr;
  return db.db == nullptr || (txn != nullptr && *out == nullptr) ? kHandleClosed : 0;
}

PyObject* fast_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 6> arg;
  DbHandle* db = native<DbHandle>(self, database_type);
  TxnHandle* txn = nullptr;
  Datum key{};
  if (db == nullptr || db->env->remote || db->numbered ||
      !parse(args, nargs, kwnames, {name_key, name_default, name_txn, name_flags, name_data, name_partial}, arg) ||
      !bytes_arg(arg[0], &key) || !transaction_arg(arg[2], &txn) || !no_flags(arg[3]) || !absent(arg[4]) ||
      !absent(arg[5])) {
    return hand_over(get_method, self, args, nargs, kwnames);
  }
  if (txn != nullptr && txn->env != db->env) return raised(EINVAL);
  PyObject* result = nullptr;
  int rc = held(*db->env->session, [&] {
    Transaction* t;
    int status = resolve(*db, txn, &t);
    Datum data{};
    if (status == 0) status = db->db->get(t, &key, &data, 0);
    if (status == 0) result = PyBytes_FromStringAndSize(static_cast<const char*>(data.data), data.size);
    return status;
  });
  if (rc == kSessionBusy) return hand_over(get_method, self, args, nargs, kwnames);
  if (rc == KDB_NOTFOUND || rc == KDB_KEYEMPTY) {
    PyObject* fallback = absent(arg[1]) ? Py_None : arg[1];
    Py_INCREF(fallback);
    return fallback;
  }
  return rc != 0 ? raised(rc) : result;  // null result: the bytes could not be made
}

PyObject* fast_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 5> arg;
  DbHandle* db = native<DbHandle>(self, database_type);
  TxnHandle* txn = nullptr;
  Datum key{};
  Datum data{};
  if (db == nullptr || db->env->remote || db->numbered ||
      !parse(args, nargs, kwnames, {name_key, name_data, name_txn, name_flags, name_partial}, arg) ||
      !bytes_arg(arg[0], &key) || !bytes_arg(arg[1], &data) || !transaction_arg(arg[2], &txn) ||
      !no_flags(arg[3]) || !absent(arg[4])) {
    return hand_over(put_method, self, args, nargs, kwnames);
  }
  if (txn != nullptr && txn->env != db->env) return raised(EINVAL);
  auto call = [&] {
    Transaction* t;
    int status = resolve(*db, txn, &t);
    return status != 0 ? status : db->db->put(t, &key, &data, 0);
  };
  // The bytes are immutable and the caller holds them: the store may read
  // them without the GIL.
  int rc = txn != nullptr ? held(*db->env->session, call) : locked(*db->env->session, call);
  if (rc == kSessionBusy) return hand_over(put_method, self, args, nargs, kwnames);
  if (rc != 0) return raised(rc);
  Py_RETURN_NONE;
}

// The cursor's next item; at the end null, with StopIteration raised when
// signal_end (a call of __next__) and nothing raised otherwise (a for
// loop's step, which needs no exception).
PyObject* next_item(PyObject* self, bool signal_end) {
  CursorHandle* cursor = native<CursorHandle>(self, cursor_type);
  if (cursor == nullptr || cursor->join || cursor->db->env->remote || cursor->db->numbered) {
    return PyObject_CallOneArg(next_method.fallback, self);
  }
  PyObject* pair = nullptr;
  int rc = held(*cursor->db->env->session, [&] {
    if (cursor->cursor == nullptr) return kHandleClosed;
    Datum key{};
    Datum data{};
    int status = cursor->cursor->get(&key, &data, KDB_NEXT);
    if (status == 0) {
      PyObject* k = PyBytes_FromStringAndSize(static_cast<const char*>(key.data), key.size);
      PyObject* d = k != nullptr ? PyBytes_FromStringAndSize(static_cast<const char*>(data.data), data.size) : nullptr;
      pair = d != nullptr ? PyTuple_Pack(2, k, d) : nullptr;
      Py_XDECREF(k);
      Py_XDECREF(d);
    }
    return status;
  });
  if (rc == kSessionBusy) return PyObject_CallOneArg(next_method.fallback, self);
  if (rc == KDB_NOTFOUND) {
    if (signal_end) PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  return rc != 0 ? raised(rc) : pair;
}

PyObject* fast_next(PyObject* self, PyObject*) { return next_item(self, true); }
PyObject* fast_iternext(PyObject* self) { return next_item(self, false); }

// Puts def in place of cls's method name, keeping the old one as fallback.
void replace(py::handle cls, const char* name, Replaced& method, PyCFunction call, int flags) {
  py::object original = py::getattr(cls, name);
  method.doc = py::str(original.attr("__doc__"));
  method.fallback = original.release().ptr();
  method.def = PyMethodDef{name, call, flags, method.doc.c_str()};
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &method.def);
  if (descriptor == nullptr) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(descriptor));
}

PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

}  // namespace

void install_fast_calls(py::module_& m) {
  database_type = reinterpret_cast<PyTypeObject*>(m.attr("Database").ptr());
  transaction_type = reinterpret_cast<PyTypeObject*>(m.attr("Transaction").ptr());
  cursor_type = reinterpret_cast<PyTypeObject*>(m.attr("Cursor").ptr());
  name_key = interned("key");
  name_default = interned("default");
  name_txn = interned("txn");
  name_flags = interned("flags");
  name_data = interned("data");
  name_partial = interned("partial");
  replace(m.attr("Database"), "get", get_method, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_get)),
          METH_FASTCALL | METH_KEYWORDS);
  replace(m.attr("Database"), "put", put_method, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_put)),
          METH_FASTCALL | METH_KEYWORDS);
  replace(m.attr("Cursor"), "__next__", next_method, fast_next, METH_NOARGS);
  // A for loop steps through the type's slot, which would otherwise look
  // __next__ up and call it on every item.
  cursor_type->tp_iternext = fast_iternext;
  PyType_Modified(cursor_type);
}

}  // namespace kestrune::python
