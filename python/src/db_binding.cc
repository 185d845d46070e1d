// kestrune.Database: one keyed collection, with the explicit calls of the
// library and a mapping's conveniences over them.
#include <pybind11/stl.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "errors.h"
#include "records.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

using Db = std::shared_ptr<DbHandle>;
using Txn = std::shared_ptr<TxnHandle>;

// (doff, dlen) of a partial record.
using Partial = std::optional<std::pair<uint32_t, uint32_t>>;

// Gives null for None, so the library call receives a null name. The pointer is borrowed from s,
// so s must outlive that call; the lambdas below keep their optional parameters until locked has
// returned.
const char* c_str(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// Runs a call that ends the handle (close, remove, rename): the library
// frees it whatever the result.
int finishing(DbHandle& self, const std::function<int(Database*)>& call) {
  return locked(*self.env->session, [&] {
    if (self.db == nullptr) return kHandleClosed;
    // The call goes to this copy because forget() gives the handle up first, whatever the call
    // later answers. A close that fails therefore still ends the handle, and a second attempt
    // stops at the null test with kHandleClosed.
    Database* db = self.db;
    self.forget();
    return call(db);
  });
}

// These two statuses mean that no record is there: get turns them into its default and
// __contains__ into False. Callers that skip this test, such as __getitem__ and consume, let check
// raise them.
bool missing(int rc) { return rc == KDB_NOTFOUND || rc == KDB_KEYEMPTY; }

// Database::get; 0, KDB_NOTFOUND or KDB_KEYEMPTY are left to the caller.
int get_into(const Db& self, Item& key, Item& data, const Txn& txn, uint32_t flags) {
  // This can raise a Python exception, so it has to run before locked gives up the GIL.
  check_txn_env(txn, self->env);
  return locked(*self->env->session, [&] {
    Transaction* t;
    // A closed database and an ended transaction give the same status. The test belongs inside the
    // lambda: made earlier, it could be out of date by the time the mutex is taken, if another
    // thread closed either one.
    if (self->db == nullptr || !resolve_txn(txn, &t)) return kHandleClosed;
    return self->db->get(t, key.datum(), data.datum(), flags);
  });
}

// The arguments become Items before the locked call and the result becomes bytes after it, since
// no Python object may be touched while the GIL is released. Only a missing record gives fallback;
// a closed handle or another failure raises.
py::object get(const Db& self, py::handle key, py::object fallback, const Txn& txn, uint32_t flags, py::handle data,
               const Partial& partial) {
  Item k(input_key(key, self->numbered));
  Item d(data.is_none() ? std::string() : input_bytes(data));
  // With partial=(4, 2), doff is 4 and dlen is 2, so the window is the two bytes that start at
  // offset 4.
  if (partial) d.set_partial(partial->first, partial->second);
  int rc = get_into(self, k, d, txn, flags);
  if (missing(rc)) return fallback;
  check(rc);
  return output_bytes(d.get());
}

py::object put(const Db& self, py::handle key, py::handle data, const Txn& txn, uint32_t flags,
               const Partial& partial) {
  // The mask picks the operation out of flags, which may carry other bits beside it; comparing
  // flags whole would then miss KDB_APPEND.
  bool append = (flags & KDB_OPMASK) == KDB_APPEND;
  // An append needs no key from the caller, so None becomes an empty item for the library to fill
  // with the new number. For other operations None goes to input_key like any other key.
  Item k(append && key.is_none() ? std::string() : input_key(key, self->numbered));
  Item d(input_bytes(data));
  if (partial) d.set_partial(partial->first, partial->second);
  check_txn_env(txn, self->env);
  check(locked(*self->env->session, [&] {
    Transaction* t;
    if (self->db == nullptr || !resolve_txn(txn, &t)) return kHandleClosed;
    return self->db->put(t, k.datum(), d.datum(), flags);
  }));
  // k is read back only after check has passed, when an append has left the new record number in
  // it.
  return append ? output_key(k.get(), self->numbered) : py::object(py::none());
}

// The status goes straight to check without the missing test, so deleting a key that is not there
// raises, and so does __delitem__, which calls this.
void del(const Db& self, py::handle key, const Txn& txn, uint32_t flags) {
  Item k(input_key(key, self->numbered));
  check_txn_env(txn, self->env);
  check(locked(*self->env->session, [&] {
    Transaction* t;
    if (self->db == nullptr || !resolve_txn(txn, &t)) return kHandleClosed;
    return self->db->del(t, k.datum(), flags);
  }));
}

// A setter that takes one value before open.
template <class Value>
void bind_setter(py::class_<DbHandle, Db>& cls, const char* name, int (Database::*setter)(Value)) {
  // The lambda holds setter by value because it outlives bind_setter: the class keeps it for later
  // calls from Python.
  cls.def(
      name,
      [setter](const Db& self, Value value) {
        check(locked(*self->env->session,
                     [&] { return self->db == nullptr ? kHandleClosed : (self->db->*setter)(value); }));
      },
      py::arg("value"));
}

}  // namespace

// install_fast_calls later replaces get and put on the finished class, but append and __setitem__
// call the C++ put directly and so keep using the general form.
void bind_database(py::module_& m) {
  py::class_<DbHandle, Db> cls(m, "Database",
                               "One keyed collection (btree, hash, recno or queue). Keys and data are bytes;\n"
                               "keys of recno and queue databases are record numbers, ints.");

  cls.def(
      "open",
      [](const Db& self, std::optional<std::string> file, std::optional<std::string> database, int type, uint32_t flags,
         int mode) {
        check(locked(*self->env->session, [&] {
          if (self->db == nullptr) return kHandleClosed;
          int rc = self->db->open(c_str(file), c_str(database), type, flags, mode);
          if (rc == 0) {
            // Recorded only after a successful open, and from get_type rather than from the
            // argument. numbered then tells input_key and output_key how to treat keys: it is true
            // after opening a KDB_QUEUE database and false after a KDB_BTREE one.
            self->type = self->db->get_type();
            self->numbered = self->type == KDB_RECNO || self->type == KDB_QUEUE;
          }
          return rc;
        }));
      },
      py::arg("file"), py::arg("database") = py::none(), py::arg("type") = KDB_BTREE, py::arg("flags") = 0,
      py::arg("mode") = 0);

  // Closing twice raises, since finishing answers kHandleClosed the second time; __exit__ is the
  // form that lets that pass.
  cls.def(
      "close",
      [](const Db& self, uint32_t flags) { check(finishing(*self, [&](Database* db) { return db->close(flags); })); },
      py::arg("flags") = 0);
  cls.def(
      "remove",
      [](const Db& self, std::optional<std::string> file, std::optional<std::string> database, uint32_t flags) {
        check(finishing(*self, [&](Database* db) { return db->remove(c_str(file), c_str(database), flags); }));
      },
      py::arg("file"), py::arg("database") = py::none(), py::arg("flags") = 0,
      "Removes the database (every one of file when database is None); this handle closes.");
  cls.def(
      "rename",
      [](const Db& self, std::optional<std::string> file, std::optional<std::string> database, std::string newname,
         uint32_t flags) {
        check(finishing(
            *self, [&](Database* db) { return db->rename(c_str(file), c_str(database), newname.c_str(), flags); }));
      },
      py::arg("file"), py::arg("database"), py::arg("newname"), py::arg("flags") = 0,
      "Renames the database (file, when database is None); this handle closes.");
  cls.def(
      "sync",
      [](const Db& self, uint32_t flags) {
        check(locked(*self->env->session, [&] { return self->db == nullptr ? kHandleClosed : self->db->sync(flags); }));
      },
      py::arg("flags") = 0);

  cls.def(
      "stat",
      [](const Db& self, uint32_t flags) {
        void* block = nullptr;
        int type = KDB_UNKNOWN;
        check(locked(*self->env->session, [&] {
          if (self->db == nullptr) return kHandleClosed;
          // Read in the same hold of the mutex as the counters, so the type that tells stat_dict
          // how to read block matches the database it came from.
          type = self->db->get_type();
          return self->db->stat(&block, nullptr, flags);
        }));
        // Owns the block from here, so it is freed even if stat_dict raises. The dict is built
        // after locked because that needs the GIL.
        std::unique_ptr<void, decltype(&std::free)> owned(block, &std::free);
        return stat_dict(type, block);
      },
      py::arg("flags") = 0, "The database's counters, named as the fields of BtreeStat, HashStat or QueueStat.");

  cls.def("get", &get, py::arg("key"), py::arg("default") = py::none(), py::arg("txn") = nullptr, py::arg("flags") = 0,
          py::arg("data") = py::none(), py::arg("partial") = py::none(),
          "The key's data, or default when there is none (KDB_NOTFOUND, KDB_KEYEMPTY).\n"
          "data: the item KDB_GET_BOTH looks for; partial=(doff, dlen): only that window of the record.");
  cls.def("put", &put, py::arg("key"), py::arg("data"), py::arg("txn") = nullptr, py::arg("flags") = 0,
          py::arg("partial") = py::none(),
          "Stores data under key; under KDB_APPEND (key may be None) answers the new record number.\n"
          "partial=(doff, dlen): data replaces the dlen bytes at doff.");
  cls.def(
      "append",
      [](const Db& self, py::handle data, const Txn& txn) {
        return put(self, py::none(), data, txn, KDB_APPEND, std::nullopt);
      },
      py::arg("data"), py::arg("txn") = nullptr, "put with KDB_APPEND: the new record's number.");
  bind_batches(cls);
  cls.def("delete", &del, py::arg("key"), py::arg("txn") = nullptr, py::arg("flags") = 0);
  cls.def(
      "consume",
      [](const Db& self, const Txn& txn) {
        Item k;
        Item d;
        // Both items start empty because the call fills them: the caller names no key.
        check(get_into(self, k, d, txn, KDB_CONSUME));
        return py::make_tuple(output_key(k.get(), self->numbered), output_bytes(d.get()));
      },
      py::arg("txn") = nullptr, "Takes away a queue's lowest-numbered record: (number, data); NotFound when empty.");
  cls.def(
      "key_range",
      [](const Db& self, py::handle key, const Txn& txn) {
        Item k(input_key(key, self->numbered));
        KeyRange range{};
        check_txn_env(txn, self->env);
        check(locked(*self->env->session, [&] {
          Transaction* t;
          if (self->db == nullptr || !resolve_txn(txn, &t)) return kHandleClosed;
          return self->db->key_range(t, k.datum(), &range, 0);
        }));
        return py::make_tuple(range.less, range.equal, range.greater);
      },
      py::arg("key"), py::arg("txn") = nullptr, "(less, equal, greater): where key falls among the pairs.");

  cls.def(
      "cursor",
      [](const Db& self, const Txn& txn, uint32_t flags) {
        Cursor* cursor = nullptr;
        check_txn_env(txn, self->env);
        check(locked(*self->env->session, [&] {
          Transaction* t;
          if (self->db == nullptr || !resolve_txn(txn, &t)) return kHandleClosed;
          return self->db->cursor(t, &cursor, flags);
        }));
        // Made only after locked has returned, because making a handle takes the session's mutex,
        // which this thread would still be holding inside the lambda.
        return std::make_shared<CursorHandle>(self, cursor);
      },
      py::arg("txn") = nullptr, py::arg("flags") = 0);
  cls.def(
      "join",
      [](const Db& self, std::vector<std::shared_ptr<CursorHandle>> cursors, uint32_t flags) {
        for (const auto& c : cursors) {
          // None in the list is refused along with a cursor of another environment. The mutex
          // taken below guards this environment's handles, so a foreign cursor could not be read
          // under it.
          if (!c || c->db->env != self->env) raise_status(EINVAL);
        }
        Cursor* joined = nullptr;
        check(locked(*self->env->session, [&] {
          std::vector<Cursor*> list;
          for (const auto& c : cursors) {
            // One closed cursor fails the whole join. The pointers are collected under the mutex
            // so that none can be closed between this test and the join.
            if (c->cursor == nullptr) return kHandleClosed;
            list.push_back(c->cursor);
          }
          // A null ends the list, as join is given no count: two cursors make three entries, the
          // last one null.
          list.push_back(nullptr);
          return self->db == nullptr ? kHandleClosed : self->db->join(list.data(), &joined, flags);
        }));
        // The joined handle takes the list over, which keeps the source cursor handles referenced
        // for as long as it needs them.
        return std::make_shared<CursorHandle>(self, joined, std::move(cursors));
      },
      py::arg("cursors"), py::arg("flags") = 0,
      "A join cursor over cursors standing on keys of secondary databases; they stay open while it lives.");

  cls.def("get_type", [](const Db& self) {
    // A closed handle answers KDB_UNKNOWN here instead of raising.
    return locked(*self->env->session, [&] { return self->db == nullptr ? KDB_UNKNOWN : self->db->get_type(); });
  });
  cls.def("get_byteswapped", [](const Db& self) {
    int rc =
        locked(*self->env->session, [&] { return self->db == nullptr ? kHandleClosed : self->db->get_byteswapped(); });
    // The answer is a yes or no rather than a status, so check would wrongly raise on 1. Only the
    // closed handle is singled out as an error.
    if (rc == kHandleClosed) raise_status(rc);
    return rc != 0;
  });
  cls.def_property_readonly("closed", [](const Db& self) {
    return locked(*self->env->session, [&] { return self->db == nullptr ? 1 : 0; }) != 0;
  });
  cls.def_property_readonly("environment", [](const Db& self) { return self->env; });

  // The C++ parameter type limits what Python may pass: -1 for set_pagesize is a TypeError from
  // pybind11 before the lambda runs. Other refusals come from the library as a status.
  bind_setter<uint32_t>(cls, "set_flags", &Database::set_flags);
  bind_setter<int>(cls, "set_lorder", &Database::set_lorder);
  bind_setter<uint32_t>(cls, "set_pagesize", &Database::set_pagesize);
  bind_setter<uint32_t>(cls, "set_bt_maxkey", &Database::set_bt_maxkey);
  bind_setter<uint32_t>(cls, "set_bt_minkey", &Database::set_bt_minkey);
  bind_setter<uint32_t>(cls, "set_h_ffactor", &Database::set_h_ffactor);
  bind_setter<uint32_t>(cls, "set_h_nelem", &Database::set_h_nelem);
  bind_setter<int>(cls, "set_re_delim", &Database::set_re_delim);
  bind_setter<uint32_t>(cls, "set_re_len", &Database::set_re_len);
  bind_setter<int>(cls, "set_re_pad", &Database::set_re_pad);

  // A mapping's conveniences, outside any transaction.
  cls.def("__getitem__", [](const Db& self, py::handle key) {
    Item k(input_key(key, self->numbered));
    Item d;
    // Unlike get, this has no default, so a missing key raises.
    check(get_into(self, k, d, nullptr, 0));
    return output_bytes(d.get());
  });
  cls.def("__setitem__",
          [](const Db& self, py::handle key, py::handle data) { put(self, key, data, nullptr, 0, std::nullopt); });
  cls.def("__delitem__", [](const Db& self, py::handle key) { del(self, key, nullptr, 0); });
  cls.def("__contains__", [](const Db& self, py::handle key) {
    Item k(input_key(key, self->numbered));
    Item d;
    // This is a full get whose data is dropped, so testing for a key costs as much as reading its
    // record.
    int rc = get_into(self, k, d, nullptr, 0);
    if (missing(rc)) return false;
    check(rc);
    return true;
  });
  cls.def("__enter__", [](const Db& self) { return self; });
  cls.def("__exit__", [](const Db& self, py::handle, py::handle, py::handle) {
    int rc = finishing(*self, [](Database* db) { return db->close(0); });
    // A database already closed inside the with block is accepted, while other close failures
    // raise. Returning false lets an exception from the block carry on.
    if (rc != kHandleClosed) check(rc);
    return false;
  });
}

}  // namespace kestrune::python
