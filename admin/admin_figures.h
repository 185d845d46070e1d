// The figures that procedure KESTRUNE_ADMIN_FIGURES answers: what the
// server counts (server/server_figures.h), the handles live now by kind,
// and each home with the bytes its files take. Gathering walks the handle
// table and reads each home's directory, so it costs in proportion to the
// live handles and the homes' files; the counting itself costs nothing
// extra per call of the database program.
#ifndef KESTRUNE_ADMIN_ADMIN_FIGURES_H
#define KESTRUNE_ADMIN_ADMIN_FIGURES_H

#include <cstdint>
#include <vector>

#include "admin_records.h"

namespace kestrune {

// Notes the moment the server began to serve, from which uptime counts.
// Called once by run_service; until then the process's first gathering
// counts as the start.
void admin_figures_mark_start();

// One reply and the lists it points into. Strings point at storage that
// lives as long as the server (procedure names, the homes' command-line
// paths, version texts), so nothing but the two lists is allocated, and the
// reply is released with the object, never with xdr_free.
class AdminFigures {
 public:
  AdminFigures() = default;
  AdminFigures(const AdminFigures&) = delete;
  AdminFigures& operator=(const AdminFigures&) = delete;

  // Fills the reply. 0, or ENOMEM when a list cannot be allocated (the
  // reply then holds no list). A home whose directory cannot be read is
  // listed with that errno value in its status, never failing the whole.
  int gather();
  admin_figures_reply* reply() { return &reply_; }

 private:
  admin_figures_reply reply_{};
  std::vector<admin_procedure_calls> calls_;
  std::vector<admin_home_figures> homes_;
};

// The sizes of the regular files directly inside `directory` (not in its
// subdirectories; symbolic links are not followed) into *home's
// file_bytes, disk_bytes and files; home->status is 0 or the errno value
// of opening the directory.
void measure_home(const char* directory, admin_home_figures* home);

}  // namespace kestrune

#endif
