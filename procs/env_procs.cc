// The environment procedures: env_create makes an environment handle,
// env_cachesize configures it, env_open opens it in a registered home, and
// env_close and env_remove end it together with the entries of its
// databases and their cursors. Clients name homes, never directories.
//
// A home in which the caller has no right at all is answered as a home the
// server does not serve (ERR_UNKNOWN_HOME), so that a caller learns nothing
// of the homes kept from it.
#include "handles/caller_rights.h"
#include "handles/client_quota.h"
#include "handles/handle_objects.h"
#include "platform/home_lookup.h"
#include "platform/library.h"
#include "platform/settings.h"
#include "procs/bodies.h"
#include "procs/frame.h"
#include "procs/serving_gate.h"

namespace kestrune {

void env_create_body(const __env_create_msg& request, ReplyFrame<__env_create_reply>& out) {
  __env_create_reply& reply = out.reply;
  if ((reply.status = serving_refusal()) != 0) return;
  if ((reply.status = client_quota_admit(HANDLE_ENV)) != 0) return;
  handle_entry* entry = handle_new(&reply.status);
  if (entry == nullptr) return;
  Environment* env = nullptr;
  int ret = library_env_create(&env, 0);
  if (ret != 0) {
    handle_release(entry);
    reply.status = ret;
    return;
  }
  fill_new_entry(entry, HANDLE_ENV, env, nullptr, entry);
  handle_apply_timeout(entry, request.timeout);
  handle_touch(entry);
  reply.env_id = entry->id;
  reply.status = 0;
}

void env_cachesize_body(const __env_cachesize_msg& request, ReplyFrame<__env_cachesize_reply>& out) {
  handle_entry* entry = find_and_touch(request.env_id, HANDLE_ENV, &out.reply.status);
  if (entry == nullptr) return;
  out.reply.status =
      env_object(entry)->set_cachesize(request.cache_gbytes, request.cache_bytes, static_cast<int>(request.cache_count));
}

void env_close_body(const __env_close_msg& request, ReplyFrame<__env_close_reply>& out) {
  // The entry is not touched: it goes whatever the close answers.
  out.reply.status = env_close_by_id(request.env_id, request.flags);
}

void env_open_body(const __env_open_msg& request, ReplyFrame<__env_open_reply>& out) {
  handle_entry* entry = find_and_touch(request.env_id, HANDLE_ENV, &out.reply.status);
  if (entry == nullptr) return;
  const char* home = text_or_absent(request.home);
  const char* home_dir = lookup_home(home);
  // Rights anywhere in the home: a caller granted only some of its
  // databases opens the home to reach them, and its transactions there.
  const uint32_t rights = caller_rights_anywhere_in(home);
  if (home_dir == nullptr || caller_require(rights) != 0) {
    out.reply.status = ERR_UNKNOWN_HOME;
    return;
  }
  // The home's own ceiling, else the server's; 0 leaves the file system as
  // the only limit.
  uint64_t ceiling = lookup_home_map_ceiling(text_or_absent(request.home));
  if (ceiling == 0) ceiling = map_ceiling;
  if (ceiling != 0 && (out.reply.status = env_object(entry)->set_map_ceiling(ceiling)) != 0) return;
  out.reply.status = env_object(entry)->open(home_dir, request.flags, static_cast<int>(request.mode));
  if (out.reply.status == 0) {
    entry->rights = rights;
    entry->home = home_ref(home);
  }
}

void env_remove_body(const __env_remove_msg& request, ReplyFrame<__env_remove_reply>& out) {
  handle_entry* entry = find_and_touch(request.env_id, HANDLE_ENV, &out.reply.status);
  if (entry == nullptr) return;
  const char* home = text_or_absent(request.home);
  const char* home_dir = lookup_home(home);
  if (home_dir == nullptr || caller_rights_anywhere_in(home) == 0) {
    out.reply.status = ERR_UNKNOWN_HOME;
    return;
  }
  // Removing a home needs admin on all of it.
  if ((out.reply.status = caller_require(caller_rights_on_home(home))) != 0) return;
  // The library frees the handle whatever remove answers.
  int ret = env_object(entry)->remove(home_dir, request.flags);
  handle_delete(entry);
  out.reply.status = ret;
}

}  // namespace kestrune
