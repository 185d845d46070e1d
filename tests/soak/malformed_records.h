// Records no well-behaved client sends, for the wire soak: bad call
// headers, unknown programs, versions and procedures, credentials the
// server refuses, arguments that do not decode, fragments cut short,
// lengths beyond the server's request limit.
#ifndef KESTRUNE_TESTS_SOAK_MALFORMED_RECORDS_H
#define KESTRUNE_TESTS_SOAK_MALFORMED_RECORDS_H

#include <cstdint>
#include <random>
#include <string>

#include "call_generator.h"

namespace kestrune::test {

struct MalformedRecord {
  enum class After {
    kReply,      // a well-formed record the server must answer, connection kept
    kAnything,   // the server may answer or close; the connection is replaced after
    kHangUp,     // sent, then this side closes the connection at once
    kClosed,     // the server must close the connection (while it is sent or soon after)
  };
  const char* kind = "";
  std::string bytes;  // with record marks
  After after = After::kAnything;
  const char* expected = "";  // for kReply: the one answer right for it (see outcome names in wire_soak)
};

// `valid` is a well-formed call (arguments and procedure) to mangle.
MalformedRecord malformed_record(std::mt19937& random, uint32_t xid, const GeneratedCall& valid);

}  // namespace kestrune::test

#endif
