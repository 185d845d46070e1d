// Keys and data between Python objects and the library's Datum.
//
// Python hands in bytes-like objects (bytes, bytearray, memoryview, ...);
// keys of recno and queue databases may also be ints, the record numbers.
// Results come back as bytes, and keys of recno and queue databases as
// ints. Inputs are copied before a call, since calls run without the GIL
// and a bytearray could change under them.
#ifndef KESTRUNE_PYTHON_RECORDS_H
#define KESTRUNE_PYTHON_RECORDS_H

#include <kestrune/store.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kestrune::python {

// A copy of a bytes-like value; TypeError for anything else (str included:
// its encoding is the caller's choice).
std::string input_bytes(pybind11::handle value);
// A key: an int is a record number (4 bytes in this machine's order) when
// numbered, a TypeError otherwise; else as input_bytes.
std::string input_key(pybind11::handle key, bool numbered);

// The bytes of an item; as an int when numbered and it is a record number.
pybind11::object output_key(const Datum& item, bool numbered);
pybind11::bytes output_bytes(const Datum& item);

// A Datum for one call: its input bytes (empty for a result only) and,
// under KDB_DBT_MALLOC, the block the library hands back, freed with it.
// Not movable: the Datum points into it.
class Item {
 public:
  explicit Item(std::string input = {});
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Reads or replaces only dlen bytes at doff.
  void set_partial(uint32_t doff, uint32_t dlen);
  Datum* datum() { return &datum_; }
  const Datum& get() const { return datum_; }

 private:
  std::string input_;
  Datum datum_{};
};

}  // namespace kestrune::python

#endif  // KESTRUNE_PYTHON_RECORDS_H
