// The replication log entry decoder under arbitrary bytes: as they come
// (nearly always refused at the magic or the checksum), and behind the
// magic with a checksum that matches, so that the counts and lengths are
// what decoding meets. Whatever decodes must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crc32c.h"
#include "replication/log_entry/log_entry.h"

namespace {

void check(std::string_view bytes) {
  kestrune::replication::LogEntry entry;
  if (kestrune::replication::decode_log_entry(bytes, &entry) != 0) return;
  std::string again;
  if (kestrune::replication::encode_log_entry(entry, &again) != 0 || again != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  std::string sealed = "KRE1";
  sealed.append(input);
  const uint32_t crc = kestrune::crc32c(0, sealed.data(), sealed.size());
  for (int shift = 0; shift < 32; shift += 8) sealed.push_back(static_cast<char>(crc >> shift));
  check(sealed);
  return 0;
}
