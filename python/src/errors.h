// Statuses into Python exceptions. The classes live in kestrune/_errors.py,
// which chooses one for each code (NotFound, KeyExists, Conflict, ...).
#ifndef KESTRUNE_PYTHON_ERRORS_H
#define KESTRUNE_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>

namespace kestrune::python {

// What a call answers for a handle the library has already freed (closed
// directly or along with its parent); raised as EINVAL with its own text.
constexpr int kHandleClosed = INT_MIN;

// Looks up the exception classes; once, at import.
void init_errors();

// Raises the exception for a non-zero status, with the library's text.
// Needs the GIL.
[[noreturn]] void raise_status(int status);
inline void check(int status) {
  if (status != 0) raise_status(status);
}
// Raises the exception for the failed item index of a batch, with index,
// statuses (every item's status) and, when not None, results set on it.
[[noreturn]] void raise_item_status(int status, size_t index, pybind11::object statuses,
                                    pybind11::object results = pybind11::none());

}  // namespace kestrune::python

#endif  // KESTRUNE_PYTHON_ERRORS_H
