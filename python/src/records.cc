/*
 * Turns Python keys and data into byte strings for the library and its results back into Python
 * objects. An Item owns the input copy and exposes it as a Datum; the library may point that Datum
 * at a block it allocated, which the Item frees.
 */
#include "records.h"

#include <cstdlib>
#include <cstring>

namespace py = pybind11;

namespace kestrune::python {

std::string input_bytes(py::handle value) {
  if (!PyObject_CheckBuffer(value.ptr())) {
    throw py::type_error(std::string("keys and data are bytes-like objects, not ") + Py_TYPE(value.ptr())->tp_name);
  }
  Py_buffer view;
  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  // Datum sizes are 32 bits wide, so a longer buffer would be cut short by the cast in Item.
  if (static_cast<unsigned long long>(view.len) > 0xffffffffULL) {
    PyBuffer_Release(&view);
    throw py::value_error("a key or data item holds at most 2**32 - 1 bytes");
  }
  std::string copy(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return copy;
}

std::string input_key(py::handle key, bool numbered) {
  if (!PyLong_Check(key.ptr())) return input_bytes(key);
  if (!numbered) throw py::type_error("record numbers are keys of recno and queue databases only");
  unsigned long long n = PyLong_AsUnsignedLongLong(key.ptr());
  // A negative or too large int sets a Python error, which is cleared and replaced by one
  // ValueError for both cases.
  if (PyErr_Occurred() != nullptr || n > 0xffffffffULL) {
    PyErr_Clear();
    throw py::value_error("a record number lies in [1, 2**32 - 1]");
  }
  uint32_t recno = static_cast<uint32_t>(n);
  std::string bytes(sizeof recno, '\0');
  // The number is stored in the machine's byte order: 1 becomes 01 00 00 00 on a little-endian
  // machine.
  std::memcpy(bytes.data(), &recno, sizeof recno);
  return bytes;
}

py::object output_key(const Datum& item, bool numbered) {
  if (numbered && item.size == sizeof(uint32_t)) {
    uint32_t recno;
    std::memcpy(&recno, item.data, sizeof recno);
    return py::int_(recno);
  }
  return output_bytes(item);
}

py::bytes output_bytes(const Datum& item) {
  return py::bytes(item.size == 0 ? "" : static_cast<const char*>(item.data), item.size);
}

Item::Item(std::string input) : input_(std::move(input)) {
  // The Datum points into input_, so that string must not change or move while the Item is in use.
  datum_.data = input_.data();
  datum_.size = static_cast<uint32_t>(input_.size());
  datum_.flags = KDB_DBT_MALLOC;
}

Item::~Item() {
  // Under KDB_DBT_MALLOC a result is a block of its own; an item the call
  // did not fill still points at the input.
  if (datum_.data != input_.data()) std::free(datum_.data);
}

void Item::set_partial(uint32_t doff, uint32_t dlen) {
  datum_.flags |= KDB_DBT_PARTIAL;
  datum_.doff = doff;
  datum_.dlen = dlen;
}

}  // namespace kestrune::python
