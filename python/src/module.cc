// The extension module kestrune._kestrune; the package kestrune (its
// __init__.py) is its public face.
#include <kestrune/client.h>

#include "bindings.h"
#include "errors.h"

namespace py = pybind11;

// Fills the module when Python imports it: the error setup runs first, then the constants and the
// classes are bound, and the fast calls are installed last. An exception thrown on the way fails
// the import.
PYBIND11_MODULE(_kestrune, m) {
  m.doc() = "The kestrune store, embedded or on a kestrune_db_svc server.";
  kestrune::python::init_errors();
  kestrune::python::bind_constants(m);
  kestrune::python::bind_environment(m);
  kestrune::python::bind_database(m);
  kestrune::python::bind_transaction(m);
  kestrune::python::bind_cursor(m);
  kestrune::python::install_fast_calls(m);
  m.def(
      "strerror", [](int code) { return std::string(kestrune::client_strerror(code)); }, py::arg("code"),
      "The text for a status: the library's codes, errno values, the server's and the client's codes.");
  m.def(
      "version",
      [] {
        int major = 0;
        int minor = 0;
        int patch = 0;
        // One call gives both results, the text as its return value and the numbers through the
        // pointers, so it has to run before the tuple is built.
        const char* text = kestrune::db_version(&major, &minor, &patch);
        return py::make_tuple(std::string(text), major, minor, patch);
      },
      "(text, major, minor, patch) of the library.");
}
