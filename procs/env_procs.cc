// The environment procedures: env_create makes an environment handle,
// env_cachesize configures it, env_open opens it in a registered home, and
// env_close and env_remove end it together with the entries of its
// databases and their cursors. Clients name homes, never directories.
#include "handles/client_quota.h"
#include "platform/home_lookup.h"
#include "platform/library.h"
#include "procs/entries.h"
#include "procs/frame.h"

namespace kestrune {
namespace {

__env_cachesize_reply g_cachesize_reply;
__env_close_reply g_close_reply;
__env_create_reply g_create_reply;
__env_open_reply g_open_reply;
__env_remove_reply g_remove_reply;

Environment* env_of(const handle_entry* entry) { return static_cast<Environment*>(entry->object); }

void env_create_body(uint32_t timeout, __env_create_reply* reply) {
  if ((reply->status = client_quota_admit(HANDLE_ENV)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Environment* env = nullptr;
  int ret = library_env_create(&env, 0);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
    return;
  }
  entry->kind = HANDLE_ENV;
  entry->object = env;
  entry->parent = nullptr;
  entry->activity_owner = entry;
  client_quota_charge(entry);
  handle_apply_timeout(entry, timeout);
  handle_touch(entry);
  reply->env_id = entry->id;
  reply->status = 0;
}

void env_cachesize_body(int32_t env_id, uint32_t gbytes, uint32_t bytes, uint32_t ncache,
                        __env_cachesize_reply* reply) {
  handle_entry* entry = find_and_touch(env_id, HANDLE_ENV, &reply->status);
  if (entry == nullptr) return;
  reply->status = env_of(entry)->set_cachesize(gbytes, bytes, static_cast<int>(ncache));
}

void env_open_body(int32_t env_id, const char* home, uint32_t flags, uint32_t mode, __env_open_reply* reply) {
  handle_entry* entry = find_and_touch(env_id, HANDLE_ENV, &reply->status);
  if (entry == nullptr) return;
  const char* home_dir = lookup_home(home);
  if (home_dir == nullptr) {
    reply->status = ERR_UNKNOWN_HOME;
    return;
  }
  reply->status = env_of(entry)->open(home_dir, flags, static_cast<int>(mode));
}

void env_remove_body(int32_t env_id, const char* home, uint32_t flags, __env_remove_reply* reply) {
  handle_entry* entry = find_and_touch(env_id, HANDLE_ENV, &reply->status);
  if (entry == nullptr) return;
  const char* home_dir = lookup_home(home);
  if (home_dir == nullptr) {
    reply->status = ERR_UNKNOWN_HOME;
    return;
  }
  // The library frees the handle whatever remove answers.
  int ret = env_of(entry)->remove(home_dir, flags);
  handle_delete(entry);
  reply->status = ret;
}

}  // namespace
}  // namespace kestrune

using kestrune::text_or_absent;

extern "C" {

KESTRUNE_ENTRY(env_cachesize) {
  kestrune::env_cachesize_body(msg->env_id, msg->cache_gbytes, msg->cache_bytes, msg->cache_count,
                               &kestrune::g_cachesize_reply);
  return &kestrune::g_cachesize_reply;
}

KESTRUNE_ENTRY(env_close) {
  // The entry is not touched: it goes whatever the close answers.
  kestrune::g_close_reply.status = kestrune::env_close_by_id(msg->env_id, msg->flags);
  return &kestrune::g_close_reply;
}

KESTRUNE_ENTRY(env_create) {
  kestrune::env_create_body(msg->timeout, &kestrune::g_create_reply);
  return &kestrune::g_create_reply;
}

KESTRUNE_ENTRY(env_open) {
  kestrune::env_open_body(msg->env_id, text_or_absent(msg->home), msg->flags, msg->mode, &kestrune::g_open_reply);
  return &kestrune::g_open_reply;
}

KESTRUNE_ENTRY(env_remove) {
  kestrune::env_remove_body(msg->env_id, text_or_absent(msg->home), msg->flags, &kestrune::g_remove_reply);
  return &kestrune::g_remove_reply;
}

}  // extern "C"
