// Fuzz target: the first byte picks a procedure, the rest is decoded as its
// argument record exactly as the dispatcher decodes it (zero-filled area,
// the procedure's codec). Whatever decodes must encode again to no more
// bytes than it took (fewer when a text holds a zero byte); whatever the
// codec allocated must be released, whether decoding succeeded or not.
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/procedure_table.h"

// A length field may claim up to 4 GiB; the codec asks the allocator for it
// before it finds the bytes missing. Let the sanitizer's allocator refuse
// such a block (the codec then fails) instead of ending the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=256"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const kestrune::ProcedureRow* row = kestrune::procedure_row(1 + data[0] % DB_PROC_LAST);
  if (row == nullptr) std::abort();

  std::vector<char> input(data + 1, data + size);
  kestrune::ArgumentArea area;
  std::memset(&area, 0, sizeof area);
  XDR in;
  xdrmem_create(&in, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
  const bool decoded = row->args_codec(&in, &area) != 0;
  const u_int used = xdr_getpos(&in);
  xdr_destroy(&in);

  if (decoded) {
    std::vector<char> output(used + 8);
    XDR out;
    xdrmem_create(&out, output.data(), static_cast<u_int>(output.size()), XDR_ENCODE);
    if (row->args_codec(&out, &area) == 0 || xdr_getpos(&out) > used) std::abort();
    xdr_destroy(&out);
  }
  xdr_free(row->args_codec, reinterpret_cast<char*>(&area));
  return 0;
}
