// Seams of the store for the tree's own tests: allocation failures on
// demand, smaller write limits and a smaller first map, so that the paths
// behind them show without gigabytes. Not installed.
#ifndef KESTRUNE_INTERNAL_TEST_HOOKS_H
#define KESTRUNE_INTERNAL_TEST_HOOKS_H

#include <cstdint>

// Test hooks: the n-th call of __os_malloc from now fails with ENOMEM, once
// (0 turns the failure off); and whether that failure has happened since.
// Every allocation the library makes for itself counts.
void __os_malloc_fail_at(unsigned long n);
bool __os_malloc_failure_fired();
// Test hooks: lowers the write limits (KDB_WRITE_BUDGET, KDB_TXN_WRITE_LIMIT) for the whole process (0 for
// either restores its default); limits take effect for later writes. And the
// bytes all live write sets of the process hold now.
void __kdb_set_write_limits(uint64_t budget, uint64_t per_txn);
uint64_t __kdb_write_bytes_held();
// Test hook: the map a home opened later in this process starts with
// (0 restores the default, 4 GiB), so that growth shows without gigabytes.
void __kdb_set_first_map_size(uint64_t bytes);

#endif  // KESTRUNE_INTERNAL_TEST_HOOKS_H
