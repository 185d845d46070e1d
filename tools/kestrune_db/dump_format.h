// The dump format of kestrune_db: line-oriented text that carries any key
// and data bytes.
//
//   kestrune-dump 1            first line: the format and its version
//   type=btree                 header lines NAME=VALUE: type (btree, hash,
//   dbflags=0x2                recno, queue), the database flag word and,
//   re_len=16                  for queue and fixed-length recno databases,
//   re_pad=0x20                the record length and the pad byte
//   DATA                       end of the header
//   KEY<TAB>DATA               one line per record, both in the escaped
//   ...                        form of escape.h; for recno and queue the
//                              key is the record number in decimal
//   END                        last line: the dump is complete
//
// Lines end with a newline. A reader ignores header lines it does not know
// and refuses a dump without its END line, so a cut-off file is never taken
// for a whole one, and a dump with anything after its END line. Duplicates appear as consecutive lines with one key, in
// the database's order.
#ifndef KESTRUNE_TOOLS_DUMP_FORMAT_H
#define KESTRUNE_TOOLS_DUMP_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrune::tools {

constexpr const char* kDumpMagic = "kestrune-dump 1";

struct DumpHeader {
  int type = 0;           // KDB_* type code; 0 when the dump does not say
  uint32_t db_flags = 0;  // KDB_DUP, KDB_DUPSORT, KDB_RENUMBER
  uint32_t re_len = 0;    // fixed record length; 0: variable (or not said)
  int re_pad = -1;        // pad byte of fixed-length records; -1 when not said
};

// Type names as the format writes them; null for an unknown code.
const char* type_name(int type);
int type_from_name(const std::string& name);  // 0 when unknown

// The whole header, up to and including the DATA line. re_len and re_pad
// are written only for a fixed record length.
std::string format_header(const DumpHeader& header);
// One record line, newline included. For recno and queue (record_numbers)
// a four-byte key is written as its decimal number.
std::string format_record(const std::string& key, const std::string& data, bool record_numbers);
constexpr const char* kDumpEnd = "END\n";

// Reads a dump line by line. Every error names the line it found it on.
class DumpReader {
 public:
  explicit DumpReader(std::FILE* in) : in_(in) {}
  // Reads the header. False with *error set when the input is not a dump.
  bool read_header(DumpHeader* header, std::string* error);
  // The next record: 1 with key and data, 0 at the END line once the input
  // has ended after it, -1 with *error on a malformed line, a read error,
  // input that ends before END or anything after END.
  int next(bool record_numbers, std::string* key, std::string* data, std::string* error);
  unsigned long line() const { return line_; }

 private:
  bool read_line(std::string* line);
  std::FILE* in_;
  unsigned long line_ = 0;
};

}  // namespace kestrune::tools

#endif
