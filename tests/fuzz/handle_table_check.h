// Consistency of the handle table between two calls, as every procedure
// must leave it: the list is well linked with ids falling towards the tail,
// handle_find finds every listed entry, the two sweep groups hold exactly
// the list's environments and its transactions and cursors in list order,
// every entry has a kind, an object of its own and parent and activity
// owner links to live entries of the right kinds, and (under
// AddressSanitizer) no entry's object is memory that has been freed.
#ifndef KESTRUNE_TESTS_FUZZ_HANDLE_TABLE_CHECK_H
#define KESTRUNE_TESTS_FUZZ_HANDLE_TABLE_CHECK_H

namespace kestrune::fuzz {

// Answers null when the table is consistent, or a text naming the first
// rule broken (static storage).
const char* handle_table_fault();

}  // namespace kestrune::fuzz

#endif
