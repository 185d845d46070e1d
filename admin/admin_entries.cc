#include "admin/admin_entries.h"

#include <cerrno>
#include <memory>
#include <new>
#include <unordered_map>

#include "admin/admin_figures.h"
#include "admin/backup_sessions.h"
#include "handles/caller_rights.h"
#include "handles/handle_table.h"

namespace kestrune {
namespace {

// The owner of each live backup session (handle_caller_owner when it
// began); sessions of no owner are in no map.
std::unordered_map<uint32_t, uint32_t>& session_owners() {
  static auto* owners = new std::unordered_map<uint32_t, uint32_t>();
  return *owners;
}

// Whether the caller may name that session: it began it, or the caller is
// the server's own.
bool session_is_callers(uint32_t session) {
  const uint32_t caller = handle_caller_owner();
  if (caller == 0) return true;
  auto found = session_owners().find(session);
  return found != session_owners().end() && found->second == caller;
}

void forget_session(uint32_t session) { session_owners().erase(session); }

char kNothing[] = "";

}  // namespace

admin_figures_reply* admin_figures_entry(void*) {
  // The figures of the previous call are released only now: their lists
  // were encoded into that call's reply.
  static std::unique_ptr<AdminFigures> figures;
  figures.reset();
  if (int status = caller_require(caller_rights_on_server()); status != 0) {
    static admin_figures_reply refused;
    refused = admin_figures_reply{};
    refused.status = status;
    refused.server_version = kNothing;
    refused.store_version = kNothing;
    return &refused;
  }
  figures.reset(new (std::nothrow) AdminFigures);
  if (figures == nullptr || figures->gather() != 0) return nullptr;
  return figures->reply();
}

admin_backup_begin_reply* admin_backup_begin_entry(admin_backup_begin_args* args) {
  static admin_backup_begin_reply reply;
  reply = admin_backup_begin_reply{};
  if (caller_rights_anywhere_in(args->home) == 0) {
    reply.status = ERR_UNKNOWN_HOME;
    return &reply;
  }
  if ((reply.status = caller_require(caller_rights_on_home(args->home))) != 0) return &reply;
  reply.status = backup_begin(args->home, &reply.session, &reply.data_bytes);
  if (reply.status == 0 && handle_caller_owner() != 0) {
    try {
      session_owners()[reply.session] = handle_caller_owner();
    } catch (const std::bad_alloc&) {
      // A session no one could name again would run until its idle time.
      (void)backup_end(reply.session);
      reply = admin_backup_begin_reply{};
      reply.status = ENOMEM;
    }
  }
  return &reply;
}

admin_backup_chunk_reply* admin_backup_chunk_entry(admin_backup_chunk_args* args) {
  static admin_backup_chunk_reply reply;
  if (!session_is_callers(args->session)) {
    // What a chunk of a session that is not live answers.
    reply = admin_backup_chunk_reply{};
    reply.state = BACKUP_WAIT;
    reply.status = ERR_UNKNOWN_ID;
    return &reply;
  }
  backup_chunk(args->session, args->offset, args->max_bytes, &reply);
  // A wrong offset leaves the session live; every other failure ends it.
  if ((reply.status != 0 && reply.status != EINVAL) || reply.state == BACKUP_DONE) forget_session(args->session);
  return &reply;
}

int* admin_backup_end_entry(admin_backup_end_args* args) {
  static int status;
  if (!session_is_callers(args->session)) {
    status = ERR_UNKNOWN_ID;
    return &status;
  }
  status = backup_end(args->session);
  forget_session(args->session);
  return &status;
}

}  // namespace kestrune
