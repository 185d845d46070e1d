#include "errors.h"

#include <kestrune/client.h>

#include <cerrno>

namespace py = pybind11;

namespace kestrune::python {
namespace {

// Never released: the module lives until the interpreter ends, and a static
// py::object would be destroyed after it has.
PyObject* error_for = nullptr;

py::object exception_for(int status) {
  int code = status == kHandleClosed ? EINVAL : status;
  // client_strerror knows the library's codes, errno values and the
  // client's own, with the library's texts for the first two.
  const char* text = status == kHandleClosed ? "Invalid argument: the handle is closed" : client_strerror(code);
  return py::reinterpret_borrow<py::object>(error_for)(code, text);
}

[[noreturn]] void raise_exception(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

}  // namespace

void init_errors() {
  py::object factory = py::module_::import("kestrune._errors").attr("error_for");
  error_for = factory.release().ptr();
}

void raise_status(int status) { raise_exception(exception_for(status)); }

void raise_item_status(int status, size_t index, py::object statuses, py::object results) {
  py::object exc = exception_for(status);
  exc.attr("index") = index;
  exc.attr("statuses") = std::move(statuses);
  if (!results.is_none()) exc.attr("results") = std::move(results);
  raise_exception(exc);
}

}  // namespace kestrune::python
