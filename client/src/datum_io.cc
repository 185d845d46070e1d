#include "datum_io.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>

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
  if ((d->flags & KDB_DBT_PARTIAL) != 0 && d->dlen < bound) bound = d->dlen;
  if (bound == 0) return false;
  return d->data == nullptr || d->ulen < bound;
}

PlacedResult::~PlacedResult() {
  if (placed_) take_back();
  std::free(block_);
}

void PlacedResult::take_back() {
  d_->data = old_data_;
  d_->size = old_size_;
  placed_ = false;
}

int PlacedResult::reserve(u_int len) {
  if ((d_->flags & KDB_DBT_USERMEM) != 0) return 0;
  if ((d_->flags & KDB_DBT_MALLOC) != 0) {
    void* block = std::malloc(len > 0 ? len : 1);
    if (block == nullptr) return ENOMEM;
    std::free(block_);
    block_ = block;
    block_len_ = len;
    return 0;
  }
  try {
    pending_.reserve(len > 0 ? len : 1);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

int PlacedResult::place(const char* bytes, u_int len) {
  if ((d_->flags & KDB_DBT_USERMEM) != 0) {
    if (len > d_->ulen || (len > 0 && d_->data == nullptr)) {
      d_->size = len;
      return ENOMEM;
    }
    if (len > 0) std::memcpy(d_->data, bytes, len);
    d_->size = len;
    placed_ = true;
    return 0;
  }
  if ((d_->flags & KDB_DBT_MALLOC) != 0) {
    if (block_ == nullptr || block_len_ < len) {
      void* block = std::malloc(len > 0 ? len : 1);
      if (block == nullptr) return ENOMEM;
      std::free(block_);
      block_ = block;
      block_len_ = len;
    }
    if (len > 0) std::memcpy(block_, bytes, len);
    d_->data = block_;
    d_->size = len;
    placed_ = true;
    return 0;
  }
  try {
    // At least one byte of room, so that an empty result points somewhere.
    if (pending_.capacity() == 0) pending_.reserve(1);
    pending_.assign(bytes, bytes + len);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  d_->data = pending_.data();
  d_->size = len;
  placed_ = true;
  return 0;
}

void PlacedResult::keep(std::vector<char>* own) {
  if (!placed_) return;
  placed_ = false;
  if ((d_->flags & KDB_DBT_MALLOC) != 0) {
    block_ = nullptr;  // the caller's now
    return;
  }
  // Swapping keeps the bytes where d_->data points.
  if ((d_->flags & KDB_DBT_USERMEM) == 0) own->swap(pending_);
}

}  // namespace kestrune::remote
