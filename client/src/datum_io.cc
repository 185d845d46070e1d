/*
 * Checks the caller's Datums before a request and stores reply bytes in them so that a failed
 * operation can be undone. place() either copies into the caller's buffer or takes over the
 * reply's block, which block_ owns until keep() passes it on. Without keep(), the destructor
 * restores the pointer and size, but not bytes already copied over.
 */
#include "datum_io.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

namespace kestrune::remote {

int check_item(const Datum* d) {
  if (d == nullptr) return EINVAL;
  if ((d->flags & ~(KDB_DBT_USERMEM | KDB_DBT_MALLOC | KDB_DBT_PARTIAL)) != 0) return EINVAL;
  if ((d->flags & KDB_DBT_USERMEM) != 0 && (d->flags & KDB_DBT_MALLOC) != 0) return EINVAL;
  if (d->data == nullptr && d->size != 0) return EINVAL;
  return 0;
}

WireBytes input_bytes(const Datum* d) {
  WireBytes w;
  if (d == nullptr || d->data == nullptr) return w;
  w.bytes = static_cast<char*>(d->data);
  w.len = d->size;
  return w;
}

bool may_not_fit(const Datum* d, uint32_t bound) {
  if ((d->flags & KDB_DBT_USERMEM) == 0) return false;
  // With ulen 16 and an unknown bound, a window of dlen 10 lowers bound to 10, so the result fits.
  if ((d->flags & KDB_DBT_PARTIAL) != 0 && d->dlen < bound) bound = d->dlen;
  if (bound == 0) return false;
  return d->data == nullptr || d->ulen < bound;
}

namespace {

// Where an empty result with flags 0 points: somewhere, never written.
char empty_result[1];

}  // namespace

PlacedResult::~PlacedResult() {
  if (placed_) {
    d_->data = old_data_;
    d_->size = old_size_;
  }
  std::free(block_);
}

int PlacedResult::place(ReplyField field) {
  u_int len = *field.len;
  if ((d_->flags & KDB_DBT_USERMEM) != 0) {
    if (len > d_->ulen || (len > 0 && d_->data == nullptr)) {
      // With placed_ still false, the destructor leaves this needed length in size for the caller
      // to read.
      d_->size = len;
      return ENOMEM;
    }
    if (len > 0) std::memcpy(d_->data, *field.val, len);
    d_->size = len;
    placed_ = true;
    return 0;
  }
  char* block = nullptr;
  if (len > 0) {
    block = *field.val;
    *field.val = nullptr;
    *field.len = 0;
  } else if ((d_->flags & KDB_DBT_MALLOC) != 0) {
    block = static_cast<char*>(std::malloc(1));
    if (block == nullptr) return ENOMEM;
  }
  std::free(block_);
  block_ = block;
  d_->data = block != nullptr ? block : empty_result;
  d_->size = len;
  placed_ = true;
  return 0;
}

void PlacedResult::keep(HandleBytes* own) {
  if (!placed_) return;
  placed_ = false;
  if ((d_->flags & KDB_DBT_USERMEM) != 0) return;
  // KDB_DBT_MALLOC: the caller's block now; flags 0: the handle's.
  if ((d_->flags & KDB_DBT_MALLOC) == 0) own->take(block_);
  // The block has its new owner by now, so the destructor must not free it.
  block_ = nullptr;
}

}  // namespace kestrune::remote
