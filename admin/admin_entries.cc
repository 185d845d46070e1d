#include "admin/admin_entries.h"

#include <memory>
#include <new>

#include "admin/admin_figures.h"
#include "admin/backup_sessions.h"

namespace kestrune {

admin_figures_reply* admin_figures_entry(void*) {
  // The figures of the previous call are released only now: their lists
  // were encoded into that call's reply.
  static std::unique_ptr<AdminFigures> figures;
  figures.reset(new (std::nothrow) AdminFigures);
  if (figures == nullptr || figures->gather() != 0) return nullptr;
  return figures->reply();
}

admin_backup_begin_reply* admin_backup_begin_entry(admin_backup_begin_args* args) {
  static admin_backup_begin_reply reply;
  reply = admin_backup_begin_reply{};
  reply.status = backup_begin(args->home, &reply.session, &reply.data_bytes);
  return &reply;
}

admin_backup_chunk_reply* admin_backup_chunk_entry(admin_backup_chunk_args* args) {
  static admin_backup_chunk_reply reply;
  backup_chunk(args->session, args->offset, args->max_bytes, &reply);
  return &reply;
}

int* admin_backup_end_entry(admin_backup_end_args* args) {
  static int status;
  status = backup_end(args->session);
  return &status;
}

}  // namespace kestrune
