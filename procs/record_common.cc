#include "procs/record_common.h"

namespace kestrune {

bool find_optional_txn(int32_t txn_id, Transaction** txn, int* status) {
  *txn = nullptr;
  if (txn_id == 0) return true;
  handle_entry* entry = find_and_touch(txn_id, HANDLE_TXN, status);
  if (entry == nullptr) return false;
  *txn = txn_object(entry);
  return true;
}

void release_library_result(const Datum& result, const char* request_bytes) {
  if (result.data != request_bytes && result.data != nullptr) __os_free(result.data, result.size);
}

int place_read_results(Environment* env, int ret, const Datum& key, const Datum& data, const char* request_key,
                       const char* request_data, ReplyBytes key_field, ReplyBytes data_field,
                       int* free_on_next_call) {
  clear_bytes(key_field);
  clear_bytes(data_field);
  *free_on_next_call = 0;
  if (ret != 0) return ret;

  ret = place_result(env, key, request_key, key_field);
  if (ret != 0) {
    // Only a copy of the key can fail, so the key is the request's own; the
    // data may already be the library's.
    release_library_result(data, request_data);
    return ret;
  }
  ret = place_result(env, data, request_data, data_field);
  if (ret != 0) {
    // The key in the reply is this call's: the library's buffer or a copy.
    __os_free(*key_field.val, *key_field.len);
    clear_bytes(key_field);
    return ret;
  }
  *free_on_next_call = 1;
  return 0;
}

}  // namespace kestrune
