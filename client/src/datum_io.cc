#include "datum_io.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

namespace kestrune::remote {

WireBytes input_bytes(const Datum* d) {
  WireBytes w;
  if (d == nullptr || d->data == nullptr) return w;
  w.bytes = static_cast<char*>(d->data);
  w.len = d->size;
  if ((d->flags & KDB_DBT_USERMEM) != 0 && w.len > d->ulen) w.len = d->ulen;
  return w;
}

int store_result(Datum* d, const char* bytes, u_int len, std::vector<char>* own) {
  if ((d->flags & KDB_DBT_USERMEM) != 0) {
    if (len > d->ulen || (len > 0 && d->data == nullptr)) {
      d->size = len;
      return ENOMEM;
    }
    if (len > 0) std::memcpy(d->data, bytes, len);
    d->size = len;
    return 0;
  }
  if ((d->flags & KDB_DBT_MALLOC) != 0) {
    // One byte at least, so that an empty result still differs from the
    // pointer passed in and can be freed like any other.
    void* block = std::malloc(len > 0 ? len : 1);
    if (block == nullptr) return ENOMEM;
    if (len > 0) std::memcpy(block, bytes, len);
    d->data = block;
    d->size = len;
    return 0;
  }
  own->assign(bytes, bytes + len);
  d->data = own->data();
  d->size = len;
  return 0;
}

bool same_bytes(const WireBytes& sent, const char* bytes, u_int len) {
  if (sent.len != len) return false;
  return len == 0 || std::memcmp(sent.bytes, bytes, len) == 0;
}

}  // namespace kestrune::remote
