// kestrune.Cursor: walks a database; iterating it yields (key, data) pairs
// from where it stands (from the first item when it stands nowhere).
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "bindings.h"
#include "errors.h"
#include "records.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

using Cur = std::shared_ptr<CursorHandle>;
// (doff, dlen) of a partial record.
using Partial = std::optional<std::pair<uint32_t, uint32_t>>;

// The closed test sits inside the lock, because another thread may close the cursor while this one
// waits for the mutex. The items are built before the call and read after it, so nothing in the
// lambda touches a Python object while the GIL is released.
int step(CursorHandle& self, Item& key, Item& data, uint32_t flags) {
  return locked(*self.db->env->session, [&] {
    return self.cursor == nullptr ? kHandleClosed : self.cursor->get(key.datum(), data.datum(), flags);
  });
}

// Makes Python objects, so it must run with the GIL held, after step has returned. In a numbered
// database the key is converted as a record number instead of as bytes.
py::tuple pair(const CursorHandle& self, const Item& key, const Item& data) {
  return py::make_tuple(output_key(key.get(), self.db->numbered), output_bytes(data.get()));
}

// Cursor::get: (key, data); key is the one given when the operation does not
// fill it.
py::tuple get(const Cur& self, uint32_t flags, py::handle key, py::handle data, const Partial& partial) {
  // None stands for an empty item, which suits operations that take no key or data. The conversion
  // reads Python objects and therefore comes before the lock.
  Item k(key.is_none() ? std::string() : input_key(key, self->db->numbered));
  Item d(data.is_none() ? std::string() : input_bytes(data));
  // The window applies to the data alone; the key is always whole. With partial=(10, 4), doff is
  // 10 and dlen is 4, so the answer holds at most the four bytes from offset 10.
  if (partial) d.set_partial(partial->first, partial->second);
  check(step(*self, k, d, flags));
  return pair(*self, k, d);
}

// Unlike in get, data is required here, while key may be None for operations that write relative
// to the cursor's position.
py::object put(const Cur& self, py::handle key, py::handle data, uint32_t flags, const Partial& partial) {
  Item k(key.is_none() ? std::string() : input_key(key, self->db->numbered));
  Item d(input_bytes(data));
  if (partial) d.set_partial(partial->first, partial->second);
  check(locked(*self->db->env->session, [&] {
    return self->cursor == nullptr ? kHandleClosed : self->cursor->put(k.datum(), d.datum(), flags);
  }));
  // The mask drops modifier bits, so KDB_AFTER combined with a modifier is still recognised. In a
  // numbered database that put answers the number left in k; a put with the default KDB_KEYLAST
  // answers None.
  uint32_t op = flags & KDB_OPMASK;
  bool numbered_back = self->db->numbered && (op == KDB_AFTER || op == KDB_BEFORE);
  return numbered_back ? output_key(k.get(), true) : py::object(py::none());
}

// The lambda takes op by value because Python calls it long after this function has returned.
void bind_step(py::class_<CursorHandle, Cur>& cls, const char* name, uint32_t op, const char* doc) {
  cls.def(
      name, [op](const Cur& self) { return get(self, op, py::none(), py::none(), std::nullopt); }, doc);
}

void bind_keyed(py::class_<CursorHandle, Cur>& cls, const char* name, uint32_t op, const char* arg, const char* doc) {
  cls.def(
      name, [op](const Cur& self, py::handle key) { return get(self, op, key, py::none(), std::nullopt); },
      py::arg(arg), doc);
}

// Both items are passed in as search input, and both are converted back for the answer, so the
// data returned is what the library left in d, not necessarily the argument.
void bind_pair(py::class_<CursorHandle, Cur>& cls, const char* name, uint32_t op, const char* doc) {
  cls.def(
      name, [op](const Cur& self, py::handle key, py::handle data) { return get(self, op, key, data, std::nullopt); },
      py::arg("key"), py::arg("data"), doc);
}

}  // namespace

// The methods share one order: convert arguments with the GIL held, run the library call inside
// locked, then raise or build the result with the GIL back. A new method must keep to it, and must
// test for a null cursor under the mutex.
void bind_cursor(py::module_& m) {
  py::class_<CursorHandle, Cur> cls(m, "Cursor", "A cursor over a database, made by Database.cursor or join.");

  cls.def("close", [](const Cur& self) {
    check(locked(*self->db->env->session, [&] {
      if (self->cursor == nullptr) return kHandleClosed;
      Cursor* cursor = self->cursor;
      // Cleared before the library call, so the handle counts as closed even when close answers an
      // error, and a second close gets kHandleClosed instead of reaching a freed cursor.
      self->cursor = nullptr;
      return cursor->close();
    }));
  });
  cls.def("get", &get, py::arg("flags"), py::arg("key") = py::none(), py::arg("data") = py::none(),
          py::arg("partial") = py::none(),
          "Cursor::get with an operation: (key, data); NotFound past the end. partial=(doff, dlen):\n"
          "only that window of the record.");
  cls.def("put", &put, py::arg("key"), py::arg("data"), py::arg("flags") = KDB_KEYLAST, py::arg("partial") = py::none(),
          "Writes and stands on the item written; KDB_AFTER and KDB_BEFORE in a recno database answer\n"
          "the new record's number.");
  cls.def(
      "delete",
      [](const Cur& self) {
        check(locked(*self->db->env->session,
                     [&] { return self->cursor == nullptr ? kHandleClosed : self->cursor->del(0); }));
      },
      "Deletes the current item; the cursor keeps its place.");
  cls.def(
      "count",
      [](const Cur& self) {
        uint32_t count = 0;
        check(locked(*self->db->env->session,
                     [&] { return self->cursor == nullptr ? kHandleClosed : self->cursor->count(&count, 0); }));
        return count;
      },
      "How many data items the current key has.");
  cls.def(
      "dup",
      [](const Cur& self, uint32_t flags) {
        Cursor* copy = nullptr;
        check(locked(*self->db->env->session,
                     [&] { return self->cursor == nullptr ? kHandleClosed : self->cursor->dup(&copy, flags); }));
        // Reached only when check has not raised, so a failed dup produces no Python cursor. The
        // new handle belongs to the same database and hence uses the same session mutex.
        return std::make_shared<CursorHandle>(self->db, copy);
      },
      py::arg("flags") = 0, "A cursor in the same database and transaction (KDB_POSITION: standing here).");

  bind_step(cls, "first", KDB_FIRST, "The first item.");
  bind_step(cls, "last", KDB_LAST, "The last item.");
  bind_step(cls, "next", KDB_NEXT, "The next item (from nowhere: the first).");
  bind_step(cls, "prev", KDB_PREV, "The previous item (from nowhere: the last).");
  bind_step(cls, "current", KDB_CURRENT, "The current item.");
  bind_step(cls, "next_dup", KDB_NEXT_DUP, "The current key's next item.");
  bind_step(cls, "prev_dup", KDB_PREV_DUP, "The current key's previous item.");
  bind_step(cls, "next_nodup", KDB_NEXT_NODUP, "The first item of the next key.");
  bind_step(cls, "prev_nodup", KDB_PREV_NODUP, "The last item of the previous key.");
  bind_keyed(cls, "set", KDB_SET, "key", "The key's first item.");
  bind_keyed(cls, "set_range", KDB_SET_RANGE, "key", "The first item of the least key at or after key.");
  bind_keyed(cls, "set_recno", KDB_SET_RECNO, "recno", "The record numbered recno (recno and queue).");
  bind_pair(cls, "get_both", KDB_GET_BOTH, "The pair of key and exactly data.");
  bind_pair(cls, "get_both_range", KDB_GET_BOTH_RANGE, "Sorted duplicates: key's least item at or after data.");
  cls.def(
      "get_recno",
      [](const Cur& self) {
        Item k;
        Item d;
        check(step(*self, k, d, KDB_GET_RECNO));
        // This operation delivers the number in the data item, so d is converted and k ignored.
        // The flag is a fixed true because d holds a record number here, whatever the database's
        // keys are.
        return output_key(d.get(), true);
      },
      "The current record's number (recno and queue).");

  // Even this read takes the mutex, as a close in another thread may be changing the pointer. The
  // flag travels as 1 or 0 because locked answers an int.
  cls.def_property_readonly("closed", [](const Cur& self) {
    return locked(*self->db->env->session, [&] { return self->cursor == nullptr ? 1 : 0; }) != 0;
  });
  cls.def_property_readonly("database", [](const Cur& self) { return self->db; });

  // The cursor is its own iterator, so a loop does not rewind: after first(), it begins with the
  // second item.
  cls.def("__iter__", [](const Cur& self) { return self; });
  cls.def("__next__", [](const Cur& self) {
    Item k;
    Item d;
    // A join cursor is advanced with flags 0, any other with KDB_NEXT.
    int rc = step(*self, k, d, self->join ? 0 : KDB_NEXT);
    // Tested ahead of check, which would turn the end of the data into a NotFound error instead of
    // ending the loop.
    if (rc == KDB_NOTFOUND) throw py::stop_iteration();
    check(rc);
    return pair(*self, k, d);
  });
  cls.def("__enter__", [](const Cur& self) { return self; });
  // A cursor already closed inside the with block is accepted quietly, unlike a second close().
  // The status of the close is not raised, and returning false lets an exception from the block
  // carry on.
  cls.def("__exit__", [](const Cur& self, py::handle, py::handle, py::handle) {
    locked(*self->db->env->session, [&] {
      if (self->cursor != nullptr) self->cursor->close();
      self->cursor = nullptr;
      return 0;
    });
    return false;
  });
}

}  // namespace kestrune::python
