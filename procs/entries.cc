// The exported entries: every one is the frame around its procedure's body.
#include "procs/entries.h"

#include "procs/bodies.h"

extern "C" {
// NOLINTBEGIN(bugprone-macro-parentheses): msg and reply are type names
#define KESTRUNE_DEFINE_ENTRY(number, name, constant, msg, reply)                              \
  reply* __db_##name##_1(msg* request) {                                                       \
    return kestrune::serve_procedure<msg, reply, xdr_##reply, kestrune::name##_body>(request); \
  }
// NOLINTEND(bugprone-macro-parentheses)
KESTRUNE_PROCEDURES(KESTRUNE_DEFINE_ENTRY)
#undef KESTRUNE_DEFINE_ENTRY
}
